/*
 * Sends HTTP calls to the instances of one discovered service. Invoke marks the context and runs
 * the middleware chain, whose innermost step, send, filters the instances, picks an address,
 * borrows a connection and performs the exchange. A connection is out of the idle pool while a
 * call uses it and returns only after a complete reply, so two calls do not share one. The pool is
 * touched only under mu_, which is not held during network traffic.
 */
#include "src/apiclient/http_client.h"

#include <httplib.h>

#include <algorithm>

#include "src/apiclient/conn.h"
#include "src/apiclient/errors.h"
#include "src/base/header_value.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {
namespace {
bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Whole seconds and microseconds of `left`, at least 1 ms: httplib takes 0 as
// "no time-out".
void setTimeouts(httplib::Client& client, std::chrono::microseconds left) {
  // The deadline may have passed while the instance was being picked, which makes `left` zero or
  // negative.
  left = std::max(left, std::chrono::microseconds(1000));
  // 2,500,000 microseconds become 2 s and 500,000 us.
  const auto sec = static_cast<time_t>(left.count() / 1'000'000);
  const auto usec = static_cast<time_t>(left.count() % 1'000'000);
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
}

// A path that already has a query is extended: "/a?x=1" with k=v gives "/a?x=1&k=v".
std::string target(const HttpRequest& request) {
  if (request.params.empty()) return request.path;
  return request.path + (request.path.find('?') == std::string::npos ? "?" : "&") + FormEncode(request.params);
}
}  // namespace

// `watcher` must not be null: send and Close use it without a test.
RestClient::RestClient(std::string name, std::shared_ptr<Watcher> watcher, Filter filter,
                       std::vector<Middleware> middlewares, std::chrono::seconds timeout)
    : name_(std::move(name)),
      watcher_(std::move(watcher)),
      filter_(std::move(filter)),
      timeout_(timeout),
      idle_("http") {
  // send is the innermost handler. Wrapping in reverse turns {A, B} into A(B(send)). The handler
  // captures `this`, which stays valid because the class cannot be copied or moved.
  chain_ = [this](const Context& ctx, HttpRequest& request) { return send(ctx, request); };
  // The first middleware given is the outermost.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) chain_ = (*it)(std::move(chain_));
}

// After an explicit Close this stops the watcher a second time, so Stop has to bear repeated
// calls.
RestClient::~RestClient() { Close(); }

void RestClient::Close() {
  watcher_->Stop();
  std::lock_guard lock(mu_);
  idle_.entries().clear();
}

// Counts addresses, not connections: three idle connections to one address count as 1.
size_t RestClient::IdleAddresses() {
  std::lock_guard lock(mu_);
  return idle_.entries().size();
}

// The request is taken by value, so headers added by middlewares do not reach the caller's copy.
// HttpToken refuses a context without the mark set here.
Result<HttpResponse> RestClient::Invoke(const Context& ctx, HttpRequest request) {
  auto call = WithClientTransport(ctx, {name_, request.path});
  return chain_(call, request);
}

std::unique_ptr<httplib::Client> RestClient::take(const std::string& address,
                                                  const std::vector<ServiceInstance>& announced, uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    idle_.Follow(announced, generation);
    auto& idle = idle_.entries();
    if (auto it = idle.find(address); it != idle.end()) {
      // A list in the pool is never empty, since take erases it with its last connection; back()
      // relies on that. The connection returned last is reused first.
      auto client = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle.erase(it);
      return client;
    }
  }
  // Built outside the lock; httplib connects only when the request is sent.
  auto client = std::make_unique<httplib::Client>("http://" + address);
  client->set_keep_alive(true);
  // The target is sent as given: its query is already form-encoded.
  client->set_url_encode(false);
  return client;
}

void RestClient::giveBack(const std::string& address, std::unique_ptr<httplib::Client> client,
                          const std::vector<ServiceInstance>& announced, uint64_t generation) {
  // A client that is not kept is destroyed with the parameter, after the lock is released.
  std::lock_guard lock(mu_);
  // Withdrawn meanwhile: the connection closes here.
  if (idle_.Follow(announced, generation)) idle_.entries()[address].push_back(std::move(client));
}

Result<HttpResponse> RestClient::send(const Context& ctx, HttpRequest& request) {
  // A cancelled or expired context ends the call before an instance is picked.
  if (auto err = ctx.Err()) return Unexpected(err);
  // A raw CR/LF would split the request: such a value fails the call unsent.
  for (const auto& [key, value] : request.header) {
    // The middlewares have run by now, so the headers they added are checked too.
    if (auto ok = base::CheckHeaderValue(key, value); !ok) return Unexpected(ok.error());
  }
  uint64_t generation = 0;
  // The set and its number are read together and passed to both take and giveBack, so the pool can
  // tell whether a newer set has been announced during the call.
  const auto instances = watcher_->Instances(&generation);
  auto accepted = filter_(ctx, instances);
  std::erase_if(accepted, [](const ServiceInstance& i) { return EndpointOf(i, "http").empty(); });
  // An empty address means that the filter and the endpoint test left nothing to pick from.
  const std::string address = balancer_.Pick(accepted);
  if (address.empty()) {
    return Unexpected(Errorf("%s \"discovery:///%s%s\": no instance available", request.method, name_, request.path));
  }
  // Used only in error texts; the request itself carries the target without the host.
  const std::string url = "http://" + address + target(request);

  auto deadline = base::Clock::now() + timeout_;
  // The earlier limit wins: with a time-out of 30 s and 5 s left on the context, the call gets 5
  // s.
  if (auto own = ctx.Deadline(); own && *own < deadline) deadline = *own;
  auto client = take(address, instances, generation);
  // Set for each call, because a reused connection still has the limits of its previous one.
  setTimeouts(*client, std::chrono::duration_cast<std::chrono::microseconds>(deadline - base::Clock::now()));

  httplib::Request req;
  req.method = request.method;
  req.path = target(request);
  for (const auto& [key, value] : request.header) req.headers.emplace(key, value);
  req.body = request.body;
  HttpResponse out;
  // The status arrives before the body: a body that then fails to arrive is
  // told apart from a call that got no reply at all.
  req.response_handler = [&out](const httplib::Response& res) {
    out.status = res.status;
    return true;
  };
  // With a receiver set, httplib hands the body over in pieces and leaves res.body empty, so it is
  // gathered here.
  req.content_receiver = [&out](const char* data, size_t length, uint64_t, uint64_t) {
    out.body.append(data, length);
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  // Each return in this branch drops the client and so closes its connection: after a broken
  // exchange it cannot be reused.
  if (!client->send(req, res, error)) {
    if (out.status != 0 && !isSuccess(out.status)) {
      return Unexpected(Plainf("未知原因,解析响应错误,%v", httplib::to_string(error)));
    }
    if (base::Clock::now() >= deadline) {
      return Unexpected(Errorf("%s \"%s\": %s", request.method, url, base::ErrDeadlineExceeded()));
    }
    return Unexpected(Errorf("%s \"%s\": %s", request.method, url, httplib::to_string(error)));
  }
  // An error status still came with a complete reply, so the connection is kept before the status
  // is judged.
  giveBack(address, std::move(client), instances, generation);
  out.status = res.status;
  // emplace keeps one value per name: of a header sent twice, the first one met stays.
  for (const auto& [key, value] : res.headers) out.header.emplace(key, value);
  if (!isSuccess(out.status)) return Unexpected(ParseBody(out.status, out.body));
  return out;
}

Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& name, const Config& cfg, const Registry& registry,
                                                   std::vector<Middleware> middlewares,
                                                   std::chrono::milliseconds watch_wait) {
  // Metadata takes the map by value, so the connection does not depend on `cfg` afterwards.
  const auto& filter = FilterOf(cfg, name);
  const auto timeout = CallTimeout(cfg);
  logger::Infof("http create conn,serviceName: %s config: %+v", name, MaskedConfig(cfg));
  auto watcher = WatchReady(registry, name, watch_wait);
  if (!watcher) return Unexpected(watcher.error());
  const auto instances = (*watcher)->Instances();
  // Also true for an empty set. The metadata filter is not applied here, so a connection can be
  // made whose calls then find no instance.
  if (std::none_of(instances.begin(), instances.end(),
                   [](const ServiceInstance& i) { return !EndpointOf(i, "http").empty(); })) {
    (*watcher)->Stop();
    return Unexpected(Errorf("discovery:///%s: no instance with an http endpoint", name));
  }
  return std::make_shared<RestClient>(name, std::move(*watcher), Metadata(filter), std::move(middlewares), timeout);
}
}  // namespace kestrune::apiclient
