// An HTTP connection to one platform service: its discovered instances with
// an "http" endpoint, the instance filter, weighted round robin per call, the
// middleware chain (the credential), the per-call time-out and the error
// decoder. Keep-alive connections are reused per instance address while
// discovery announces it. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/apiclient/announced.h"
#include "src/apiclient/balancer.h"
#include "src/apiclient/filter.h"
#include "src/apiclient/http_transport.h"
#include "src/apiclient/registry.h"
#include "src/apiclient/settings.h"

namespace httplib {
class Client;
}

namespace kestrune::apiclient {

class RestClient {
 public:
  RestClient(std::string name, std::shared_ptr<Watcher> watcher, Filter filter, std::vector<Middleware> middlewares,
             std::chrono::seconds timeout);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // One call through the middlewares. Fails unsent when the filter leaves no
  // instance or a middleware refuses; a reply status outside 200..299 becomes
  // ParseBody's error, a body that cannot be read "未知原因,解析响应错误,%v".
  [[nodiscard]] Result<HttpResponse> Invoke(const Context& ctx, HttpRequest request);
  // Stops following the instances and drops idle connections.
  void Close();
  const std::string& name() const { return name_; }
  // Addresses with idle connections kept for reuse now.
  size_t IdleAddresses();

 private:
  // The end of the middleware chain: picks the instance and sends.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, HttpRequest& request);
  // An idle connection to `address` or a new one; `announced` is the
  // instance set numbered `generation` that `address` was picked from.
  std::unique_ptr<httplib::Client> take(const std::string& address, const std::vector<ServiceInstance>& announced,
                                        uint64_t generation);
  // Keeps `client` for reuse unless its address was withdrawn meanwhile.
  void giveBack(const std::string& address, std::unique_ptr<httplib::Client> client,
                const std::vector<ServiceInstance>& announced, uint64_t generation);

  const std::string name_;
  const std::shared_ptr<Watcher> watcher_;
  const Filter filter_;
  const std::chrono::seconds timeout_;
  HttpHandler chain_;  // set once in the constructor
  Balancer balancer_{"http"};

  std::mutex mu_;                                                  // guards idle_
  Announced<std::vector<std::unique_ptr<httplib::Client>>> idle_;  // set where httplib::Client is known
};

// Connects to `name` as CreateConn does (filter, time-out, the 10 s watch
// wait), with `middlewares` as the whole chain. Also refuses when no
// discovered instance advertises an "http" endpoint, so the caller tries
// again on its next call.
[[nodiscard]] Result<std::shared_ptr<RestClient>> CreateRestConn(
    const std::string& name, const Config& cfg, const Registry& registry, std::vector<Middleware> middlewares,
    std::chrono::milliseconds watch_wait = std::chrono::seconds(10));
}  // namespace kestrune::apiclient
