#include "src/diag/listener.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <future>

#include "src/base/service_metrics.h"
#include "src/diag/profiles.h"
#include "src/logger/logger.h"

namespace kestrune::diag {

std::string Address(const std::string& host, int port) { return base::Sprintf("%s:%d", host, port); }

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Listener::Listener(ListenerOptions options) : options_(std::move(options)) {}

Listener::~Listener() { Stop(); }

std::unique_ptr<Listener> Listener::Start(ListenerOptions options) {
  std::unique_ptr<Listener> l(new Listener(std::move(options)));
  const ListenerOptions& o = l->options_;
  const std::string address = Address(o.host, o.port);
  auto server = std::make_shared<BoundedServer>(o.limits);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // process take the same port silently instead of failing to listen.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // A profiling endpoint that fails answers 500 and says why on standard error;
  // the not-found path has the recovery in front of it.
  server->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr fault) {
    std::string what = "unknown fault";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "pprof: %s %s: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
    res.status = 500;
    res.set_header("Connection", "close");
  });
  AddProfiles(*server, o.prefix + "/pprof", o.maxProfileSeconds);
  AddViews(*server, o.prefix, o.sources);
  const Handler not_found = RecoveryMiddleware(o.noRoute);
  server->Get(".*", not_found);
  server->Post(".*", WithBody(kBodyBytes, not_found));
  server->Put(".*", WithBody(kBodyBytes, not_found));
  server->Patch(".*", WithBody(kBodyBytes, not_found));
  server->Delete(".*", WithBody(kBodyBytes, not_found));
  server->Options(".*", not_found);
  l->entries_ = std::make_unique<base::metrics::GaugeFunc>(
      "kestrune_schedule_entries", "Schedule entries registered, per project.", std::vector<std::string>{"project"},
      [sources = o.sources] { return EntriesPerProject(sources); });
  l->replica_ = ReplicaGauges(o.sources);
  l->broker_ = BrokerGauge(o.sources);
  // Every series of the service's catalogue is there from the first scrape,
  // the counters that never moved at zero: a dashboard's queries find them.
  base::metrics::Service();

  logger::Infof("Pprof HTTP server is running at %s.", address);
  // An empty host listens on every interface.
  const std::string bind_host = o.host.empty() ? "0.0.0.0" : o.host;
  const int port = server->Bind(bind_host, o.port);
  if (port <= 0) {
    logger::Errorf("Pprof HTTP server err %s.", base::Sprintf("listen tcp %s: %s", address, std::strerror(errno)));
    return l;
  }
  l->port_ = port;
  l->server_ = server;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  l->thread_ = std::thread([server, ended] {
    if (!server->listen_after_bind()) logger::Errorf("Pprof HTTP server err %s.", "accepting connections failed");
    ended->store(true);
  });
  // Until the loop runs, a stop would be lost and the join would wait forever.
  while (!server->is_running() && !ended->load()) std::this_thread::yield();
  return l;
}

void Listener::Stop() {
  if (stopped_) return;
  stopped_ = true;
  entries_.reset();
  broker_.reset();
  if (!server_) return;
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  // The join waits for running requests; past the deadline they finish on
  // this thread while the stop returns.
  std::thread([server = std::move(server_), thread = std::move(thread_), done]() mutable {
    server->stop();
    if (thread.joinable()) thread.join();
    done->set_value();
  }).detach();
  if (ended.wait_for(options_.stopDeadline) == std::future_status::timeout) {
    logger::WithContext(Context::Background())
        .Errorf("Pprof HTTP server is close err %s.", "context deadline exceeded");
  }
}
}  // namespace kestrune::diag
