// The client of one platform service: settings, discovery and credential, and
// a gRPC connection made on first use, once, under the lock. A failed connect
// leaves it empty, so the next call tries again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "src/apiclient/conn.h"
#include "src/base/cleanup.h"

namespace kestrune::apiclient {

class ServiceClient {
 public:
  ServiceClient(std::string name, Config cfg, std::shared_ptr<Registry> registry, CallCredential credential);

  // The connection, made on first use. Errors: "grpc.Dial error: %s", "客户端是空".
  [[nodiscard]] Result<std::shared_ptr<Conn>> Stub();
  // Closes the connection if one was made.
  void Close();

  const std::string& name() const { return name_; }
  const Config& config() const { return config_; }

 private:
  [[nodiscard]] Result<void> connect();

  const std::string name_;
  const Config config_;
  const std::shared_ptr<Registry> registry_;
  const CallCredential credential_;

  std::mutex lock_;                    // guards the creation of conn_
  std::shared_ptr<Conn> conn_;         // published with std::atomic_store
};
}  // namespace kestrune::apiclient
