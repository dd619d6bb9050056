// Registration of simulated instances in a real etcd, as the platform's
// services register themselves.
#pragma once

#include <memory>

#include "src/etcd/client.h"
#include "tools/platform-sim/registry.h"

namespace kestrune::platformsim {
class EtcdRegistrar final : public Registrar {
 public:
  explicit EtcdRegistrar(std::shared_ptr<etcd::Client> client) : client_(std::move(client)) {}
  Result<void> Put(const std::string& key, const std::string& value) override;
  Result<void> Delete(const std::string& key) override;

 private:
  const std::shared_ptr<etcd::Client> client_;
};
}  // namespace kestrune::platformsim
