// The HTTP side of one simulated instance: GET /core/t/schema (the project's
// table schemas) and GET /spm/project (the projects), each filtered by the
// JSON in the URL parameter "query". A call is answered in this order:
//   1. no "Authorization: Bearer <valid token>": 401, JSON error body;
//   2. core without a non-empty "x-request-project": 400, JSON error body;
//   3. a "query" that is not JSON or cannot be applied: 400, plain text;
//   4. 200 with the JSON list of matching records.
// Every call is recorded in the platform's call log as method "GET <path>".
// Besides, the control call POST /sim/latest (no token) sets the latest value
// of one data point: body {"project", "tableId", "id", "tagId"} and the keys
// to set ("off", "value", "time"); answers the point, 400 for a bad body.
// The HTTP library reads no body of a GET: the log has its "content-length"
// header, and "body" is empty.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "src/base/error.h"
#include "tools/platform-sim/platform.h"

namespace httplib {
class Server;
}

namespace kestrune::platformsim {

struct HttpCall {
  std::string method, path;          // "GET", "/core/t/schema"
  Metadata headers;                  // keys lower-case
  std::optional<std::string> query;  // the "query" parameter, decoded
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Answers and records one call; pure apart from the call log.
HttpAnswer ServeHttp(Platform& platform, const HttpCall& call, const std::string& instance);

// Serves ServeHttp on a loopback port until shut down. The platform must
// outlive the server.
class HttpServer {
 public:
  // `port` 0: a free one. Refuses a port that cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Start(Platform& platform, const std::string& host, int port,
                                                                 std::string instance);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Stops listening and waits for the serving thread; idempotent.
  void Shutdown();

 private:
  HttpServer() = default;

  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> finished_{false};  // the serving loop has returned
};
}  // namespace kestrune::platformsim
