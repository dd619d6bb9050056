// The diagnostic listener: profiles under Prefix + "/pprof/", the operator's
// views (Prefix + "/metrics", "/schedules", "/healthz", "/livez", "/readyz") and the not-found reply
// for everything else, on one plain-HTTP socket. Started once, stopped once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "src/base/metrics.h"
#include "src/diag/bounded_server.h"
#include "src/diag/reply.h"
#include "src/diag/views.h"

namespace kestrune::diag {

struct ListenerOptions {
  std::string prefix;
  std::string host;
  int port = 0;  // 0: a free port (tests)
  Sources sources;
  // Stop waits this long for running requests (a CPU profile) to end.
  std::chrono::milliseconds stopDeadline = std::chrono::seconds(10);
  int maxProfileSeconds = 60;
  ServerLimits limits;
  Handler noRoute = NoRouteHandler();  // tests put a failing one in its place
};

class Listener {
 public:
  // Logs "Pprof HTTP server is running at %s.", binds and serves on a thread
  // of its own. Failing to listen is logged ("Pprof HTTP server err %s.") and
  // leaves a listener that serves nothing; the service goes on without it.
  static std::unique_ptr<Listener> Start(ListenerOptions options);
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port served, 0 when listening failed.
  int Port() const { return port_; }
  // Stops accepting and waits up to the deadline for running requests; when
  // they outlast it, logs "Pprof HTTP server is close err %s." and returns
  // (they finish on their own). Only the first call does anything.
  void Stop();

 private:
  explicit Listener(ListenerOptions options);

  ListenerOptions options_;
  std::shared_ptr<BoundedServer> server_;
  std::thread thread_;
  int port_ = 0;
  bool stopped_ = false;
  std::unique_ptr<base::metrics::GaugeFunc> entries_;
  std::unique_ptr<base::metrics::GaugeFunc> broker_;
  std::vector<std::unique_ptr<base::metrics::GaugeFunc>> replica_;
};

// The address "%s:%d" of host and port.
std::string Address(const std::string& host, int port);
// True for a host that only this machine reaches (127.0.0.0/8, ::1, localhost).
bool IsLoopback(const std::string& host);
}  // namespace kestrune::diag
