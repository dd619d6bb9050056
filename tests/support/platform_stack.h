// The simulated platform as the service meets it: an etcd server, one Platform
// holding the seed, and its instances served over gRPC and HTTP on loopback,
// registered in etcd as the platform's services register themselves. Used in
// process by the server tests, the end-to-end stack and the benchmarks.
// Set-up and tear-down belong to one thread; the platform and its instances
// may then be called from any. Start-up failures throw std::runtime_error,
// as the server launchers do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/etcd/client.h"
#include "tests/support/etcd_server.h"
#include "tools/platform-sim/etcd_registrar.h"
#include "tools/platform-sim/platform.h"
#include "tools/platform-sim/server.h"

namespace kestrune::testing {

struct PlatformStackOptions {
  nlohmann::json seed = nlohmann::json::object();  // the simulator's seed format
  // Credentials accepted besides the seed's, token lifetime, clock, calls kept.
  platformsim::PlatformOptions platform;
  // The instances started and registered before the constructor returns.
  std::vector<platformsim::ServerOptions> instances = {{}};
  // A server shared by the binary (SharedEtcd()); its earlier registrations
  // are cleared first. nullptr: the stack starts an etcd of its own.
  EtcdServer* etcd = nullptr;
};

class PlatformStack {
 public:
  explicit PlatformStack(PlatformStackOptions options = {});
  // Releases held answers, ends the instances, then closes the etcd client
  // (and ends an own etcd).
  ~PlatformStack();
  PlatformStack(const PlatformStack&) = delete;
  PlatformStack& operator=(const PlatformStack&) = delete;

  const std::shared_ptr<etcd::Client>& etcd() const { return etcd_; }
  EtcdServer& etcd_server() const { return *etcd_server_; }
  platformsim::Platform& platform() const { return *platform_; }
  platformsim::EtcdRegistrar& registrar() const { return *registrar_; }
  // The i-th instance started, AddInstance included.
  platformsim::SimServer& instance(size_t i = 0) const { return *instances_.at(i); }

  // Starts one more instance and registers it for every service; `http`
  // false leaves its HTTP endpoint out of the records.
  platformsim::SimServer& AddInstance(platformsim::ServerOptions options, bool http = true);
  // Withdraws the i-th instance's records and ends it, as an instance going
  // away does; later indexes move down by one.
  void RemoveInstance(size_t i);

 private:
  std::unique_ptr<EtcdServer> own_etcd_;
  EtcdServer* etcd_server_;
  std::shared_ptr<etcd::Client> etcd_;
  std::unique_ptr<platformsim::EtcdRegistrar> registrar_;
  std::unique_ptr<platformsim::Platform> platform_;
  // Destroyed before the platform they serve.
  std::vector<std::unique_ptr<platformsim::SimServer>> instances_;
};
}  // namespace kestrune::testing
