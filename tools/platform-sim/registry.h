// Registration of simulated instances where the platform's services register:
// one JSON record per service and instance under "/microservices/<name>/<id>".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::platformsim {
// The discovery names of the platform services; one simulated instance serves them all.
const std::vector<std::string>& ServiceNames();

struct InstanceInfo {
  std::string id;  // unique per instance
  std::string version = "v1.0.0";
  std::map<std::string, std::string> metadata;
  std::string grpc_address;  // "127.0.0.1:PORT"
  std::string http_address;  // "" when the instance serves no HTTP
};

struct InstanceRecord {
  std::string key;       // "/microservices/<name>/<id>"
  nlohmann::json value;  // {"id", "name", "version", "metadata", "endpoints"}
};

// One record per service name, endpoints "grpc://..." then "http://...".
std::vector<InstanceRecord> InstanceRecords(const InstanceInfo& info);

// Where records go: etcd in production, a file or memory meanwhile.
class Registrar {
 public:
  virtual ~Registrar() = default;
  [[nodiscard]] virtual Result<void> Put(const std::string& key, const std::string& value) = 0;
  [[nodiscard]] virtual Result<void> Delete(const std::string& key) = 0;
};

// Puts every record; stops at the first failure.
[[nodiscard]] Result<void> Register(Registrar& registrar, const std::vector<InstanceRecord>& records);
// Deletes every record, also after a failure; returns the first failure.
[[nodiscard]] Result<void> Deregister(Registrar& registrar, const std::vector<InstanceRecord>& records);

// Keeps the records in a JSON file {key: record}, rewritten whole (through a
// temporary file and a rename) on every change. Thread-safe.
class FileRegistrar final : public Registrar {
 public:
  explicit FileRegistrar(std::string path) : path_(std::move(path)) {}
  Result<void> Put(const std::string& key, const std::string& value) override;
  Result<void> Delete(const std::string& key) override;

 private:
  [[nodiscard]] Result<void> write() const;

  const std::string path_;
  std::mutex mu_;  // guards records_ and the file
  nlohmann::json records_ = nlohmann::json::object();
};
}  // namespace kestrune::platformsim
