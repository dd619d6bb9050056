#include "src/apiclient/service.h"

#include "src/apiclient/errors.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {

ServiceClient::ServiceClient(std::string name, Config cfg, std::shared_ptr<Registry> registry,
                             CallCredential credential)
    : name_(std::move(name)),
      config_(std::move(cfg)),
      registry_(std::move(registry)),
      credential_(std::move(credential)) {}

Result<void> ServiceClient::connect() {
  std::lock_guard lock(lock_);
  if (std::atomic_load(&conn_)) return {};
  logger::Infof("%s grpc client cc, %+v", name_, MaskedConfig(config_));
  auto conn = CreateConn(name_, config_, *registry_, credential_);
  if (!conn) return Unexpected(Plainf("grpc.Dial error: %s", conn.error()));
  std::atomic_store(&conn_, std::move(*conn));
  return {};
}

Result<std::shared_ptr<Conn>> ServiceClient::Stub() {
  if (!std::atomic_load(&conn_)) {
    if (auto ok = connect(); !ok) return Unexpected(ok.error());
  }
  auto conn = std::atomic_load(&conn_);
  if (!conn) return Unexpected(Plain("客户端是空"));
  return conn;
}

void ServiceClient::Close() {
  std::lock_guard lock(lock_);
  auto conn = std::atomic_exchange(&conn_, std::shared_ptr<Conn>());
  if (conn) conn->Close();
}
}  // namespace kestrune::apiclient
