/*
 * Builds the discovery records of an instance and writes them through a Registrar. InstanceRecords
 * makes one record per service name, and Register and Deregister take that same list, so the keys
 * deleted are the keys that were put. FileRegistrar holds the records in memory under a lock and
 * rewrites its file after each change.
 */
#include "tools/platform-sim/registry.h"

#include <cstdio>
#include <fstream>

namespace kestrune::platformsim {
const std::vector<std::string>& ServiceNames() {
  static const std::vector<std::string> names = {"core",         "spm",         "flow",   "warning", "driver",
                                                 "data-service", "flow-engine", "report", "live"};
  return names;
}

std::vector<InstanceRecord> InstanceRecords(const InstanceInfo& info) {
  // The gRPC endpoint is listed even when its address is empty; the HTTP one only when there is an
  // address.
  nlohmann::json endpoints = nlohmann::json::array({"grpc://" + info.grpc_address});
  if (!info.http_address.empty()) endpoints.push_back("http://" + info.http_address);
  std::vector<InstanceRecord> records;
  for (const std::string& name : ServiceNames()) {
    // Instance "i1" gets the key "/microservices/core/i1" for the first name, and all its records
    // share the same endpoints.
    records.push_back({"/microservices/" + name + "/" + info.id,
                       {{"id", info.id},
                        {"name", name},
                        {"version", info.version},
                        {"metadata", info.metadata},
                        {"endpoints", endpoints}}});
  }
  return records;
}

Result<void> Register(Registrar& registrar, const std::vector<InstanceRecord>& records) {
  for (const InstanceRecord& record : records) {
    // Records put before a failure stay registered; nothing is rolled back here.
    if (auto ok = registrar.Put(record.key, record.value.dump()); !ok) {
      return Unexpected(Errorf("register %s: %w", record.key, ok.error()));
    }
  }
  return {};
}

Result<void> Deregister(Registrar& registrar, const std::vector<InstanceRecord>& records) {
  Result<void> first;
  for (const InstanceRecord& record : records) {
    auto ok = registrar.Delete(record.key);
    // `first` counts as success until an error is stored in it, so later errors do not replace the
    // first.
    if (!ok && first) first = Unexpected(Errorf("deregister %s: %w", record.key, ok.error()));
  }
  return first;
}

Result<void> FileRegistrar::Put(const std::string& key, const std::string& value) {
  // Parsing without exceptions yields a discarded value for bad text, which is refused before the
  // records are touched.
  nlohmann::json record = nlohmann::json::parse(value, nullptr, false);
  if (record.is_discarded()) return Unexpected(Errorf("record of %s is not JSON", key));
  std::lock_guard lock(mu_);
  records_[key] = std::move(record);
  return write();
}

Result<void> FileRegistrar::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  // Erasing an unknown key does nothing, so deleting twice is no error.
  records_.erase(key);
  return write();
}

// Callers must hold mu_, since this reads records_ and uses one fixed temporary name.
Result<void> FileRegistrar::write() const {
  const std::string temporary = path_ + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << records_.dump(2) << "\n";
    if (!out.flush()) return Unexpected(Errorf("cannot write %s", temporary));
  }
  if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
    return Unexpected(Errorf("cannot replace %s", path_));
  }
  return {};
}
}  // namespace kestrune::platformsim
