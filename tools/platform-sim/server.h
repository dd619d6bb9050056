// One instance of the simulated platform: a gRPC server on a loopback port
// that hands every call, whatever its method, to a shared Platform, and the
// instance's HTTP side (http_server.h) on a port of its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "src/base/error.h"
#include "tools/platform-sim/http_server.h"
#include "tools/platform-sim/platform.h"
#include "tools/platform-sim/registry.h"

namespace grpc {
class Server;
class CallbackGenericService;
}  // namespace grpc

namespace kestrune::platformsim {
class DelayedAnswers;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;                                 // 0: a free port, see SimServer::port()
  std::string id;                               // instance id; "platform-sim-<port>" when empty
  std::map<std::string, std::string> metadata;  // what discovery filters on
};

// The platform must outlive the server. Stops serving on destruction.
class SimServer {
 public:
  // Refuses a port that cannot be bound (another server on it included).
  [[nodiscard]] static Result<std::unique_ptr<SimServer>> Start(Platform& platform, ServerOptions options);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  int port() const { return port_; }
  const std::string& id() const { return options_.id; }
  const std::map<std::string, std::string>& metadata() const { return options_.metadata; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // "127.0.0.1:<port>" of the HTTP side.
  std::string http_address() const;
  // What discovery should know of this instance.
  InstanceInfo Info(std::string version = "v1.0.0") const;
  // Ends calls in flight and stops listening; idempotent.
  void Shutdown();

 private:
  SimServer() = default;

  ServerOptions options_;
  int port_ = 0;
  std::unique_ptr<DelayedAnswers> delayed_;  // before the service, whose calls use it
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<HttpServer> http_;
};
}  // namespace kestrune::platformsim
