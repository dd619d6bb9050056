/*
 * Connects to one platform service on demand. Stub and GetRestClient each hand lazy a slot and a
 * creation step; lazy returns what the slot holds or runs the step under lock_. Both slots share
 * that mutex, so a slow gRPC connect holds up a first HTTP call, and the reverse. Close empties
 * the slots under the same lock, after which a further call connects anew.
 */
#include "src/apiclient/service.h"

#include "src/apiclient/errors.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {

ServiceClient::ServiceClient(std::string name, Config cfg, std::shared_ptr<Registry> registry,
                             CallCredential credential, std::vector<Middleware> middlewares)
    : name_(std::move(name)),
      config_(std::move(cfg)),
      registry_(std::move(registry)),
      credential_(std::move(credential)),
      middlewares_(std::move(middlewares)) {}

// Reads `slot` without the lock; creates under the lock after checking again,
// so concurrent first calls make one. A failure leaves the slot empty.
template <class T, class Create>
Result<std::shared_ptr<T>> ServiceClient::lazy(std::shared_ptr<T>& slot, Create create) {
  if (auto ready = std::atomic_load(&slot)) return ready;
  {
    std::lock_guard lock(lock_);
    if (!std::atomic_load(&slot)) {
      auto made = create();
      if (!made) return Unexpected(made.error());
      std::atomic_store(&slot, std::move(*made));
    }
  }
  // Read again outside the lock: a Close in between may have emptied the slot, and the caller then
  // gets an error and not a null pointer.
  auto ready = std::atomic_load(&slot);
  if (!ready) return Unexpected(Plain("客户端是空"));
  return ready;
}

Result<std::shared_ptr<Conn>> ServiceClient::Stub() {
  return lazy(conn_, [this]() -> Result<std::shared_ptr<Conn>> {
    logger::Infof("%s grpc client cc, %+v", name_, MaskedConfig(config_));
    auto conn = CreateConn(name_, config_, *registry_, credential_);
    if (!conn) return Unexpected(Plainf("grpc.Dial error: %s", conn.error()));
    return conn;
  });
}

Result<std::shared_ptr<RestClient>> ServiceClient::GetRestClient() {
  return lazy(rest_, [this]() -> Result<std::shared_ptr<RestClient>> {
    logger::Infof("%s http client createConn, %+v", name_, MaskedConfig(config_));
    auto rest = CreateRestConn(name_, config_, *registry_, middlewares_);
    if (!rest) return Unexpected(Plainf("rest error: %s", rest.error()));
    return rest;
  });
}

void ServiceClient::Close() {
  std::lock_guard lock(lock_);
  // The pointer leaves the slot before it is closed, so new callers cannot pick it up; those
  // holding a copy keep the object alive.
  if (auto rest = std::atomic_exchange(&rest_, std::shared_ptr<RestClient>())) rest->Close();
  if (auto conn = std::atomic_exchange(&conn_, std::shared_ptr<Conn>())) conn->Close();
}
}  // namespace kestrune::apiclient
