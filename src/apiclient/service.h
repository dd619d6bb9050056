// The client of one platform service: settings, discovery and credential, and
// a gRPC connection and an HTTP client, each made on first use, once, under
// the lock. A failed connect leaves it empty, so the next call tries again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "src/apiclient/conn.h"
#include "src/apiclient/http_client.h"
#include "src/base/cleanup.h"

namespace kestrune::apiclient {

class ServiceClient {
 public:
  ServiceClient(std::string name, Config cfg, std::shared_ptr<Registry> registry, CallCredential credential,
                std::vector<Middleware> middlewares = {});

  // The connection, made on first use. Errors: "grpc.Dial error: %s", "客户端是空".
  [[nodiscard]] Result<std::shared_ptr<Conn>> Stub();
  // The HTTP client, made on first use. Error: "rest error: %s".
  [[nodiscard]] Result<std::shared_ptr<RestClient>> GetRestClient();
  // Closes the HTTP client, then the connection, those that were made.
  void Close();

  const std::string& name() const { return name_; }
  const Config& config() const { return config_; }

 private:
  template <class T, class Create>
  [[nodiscard]] Result<std::shared_ptr<T>> lazy(std::shared_ptr<T>& slot, Create create);

  const std::string name_;
  const Config config_;
  const std::shared_ptr<Registry> registry_;
  const CallCredential credential_;
  const std::vector<Middleware> middlewares_;

  std::mutex lock_;                   // guards the creation of conn_ and rest_
  std::shared_ptr<Conn> conn_;        // published with std::atomic_store
  std::shared_ptr<RestClient> rest_;  // published with std::atomic_store
};
}  // namespace kestrune::apiclient
