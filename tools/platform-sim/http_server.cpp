/*
 * Answers HTTP calls from the platform's store and logs each one it serves. HttpServer::Start
 * binds a port and runs the httplib loop on its own thread; the handler copies a request into an
 * HttpCall and passes it to ServeHttp, which chooses by path between the latest-value control and
 * the token-checked record lists, then records call and answer together. Binding comes before the
 * thread, and Start returns only once the loop runs or has ended, so that Shutdown can always stop
 * and join it.
 */
#include "tools/platform-sim/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "tools/platform-sim/query.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

constexpr size_t kServingThreads = 4;
constexpr std::string_view kLatestControl = "/sim/latest";

HttpAnswer errorJson(int status, const std::string& reason, const std::string& message) {
  return {status, "application/json", json{{"code", status}, {"reason", reason}, {"message", message}}.dump()};
}

HttpAnswer plain(int status, std::string text) { return {status, "text/plain; charset=utf-8", std::move(text)}; }

HttpAnswer answer(Platform& platform, const HttpCall& call) {
  const auto auth = FindHeader(call.headers, "authorization").value_or("");
  constexpr std::string_view kBearer = "Bearer ";
  // The size test makes "Bearer " with nothing after it count as a missing token rather than an
  // invalid one.
  if (!auth.starts_with(kBearer) || auth.size() == kBearer.size()) {
    return errorJson(401, "UNAUTHORIZED", "missing bearer token");
  }
  if (!platform.tokens().Valid(auth.substr(kBearer.size()))) {
    return errorJson(401, "UNAUTHORIZED", "invalid or expired token");
  }
  // A path other than the schema one gets the project list; the routes registered in Start decide
  // which paths get here over the network.
  const bool core = call.path == "/core/t/schema";
  const auto project = FindHeader(call.headers, "x-request-project").value_or("");
  if (core && project.empty()) return errorJson(400, "BAD_REQUEST", "missing x-request-project header");
  // Stays null when the call has no query parameter, and ApplyQuery is then given that null.
  json query;
  if (call.query) {
    query = json::parse(*call.query, nullptr, false);
    if (query.is_discarded()) return plain(400, "query is not JSON");
  }
  const json records = core ? platform.store().Collection("table", project) : platform.store().Projects();
  auto result = ApplyQuery(records, query);
  if (!result) return plain(400, "bad query: " + result.error().Text());
  return {200, "application/json", result->records.dump()};
}

// POST /sim/latest {"project", "tableId", "id", "tagId", "off", "value", "time"}:
// the control of a point's latest value; answers the point as it now is.
HttpAnswer setLatest(Platform& platform, const HttpCall& call) {
  // Malformed text parses to a discarded value instead of throwing; that is no object either, so
  // the check below refuses both with the same 400.
  const json body = json::parse(call.body, nullptr, false);
  if (!body.is_object() || !body.contains("project") || !body["project"].is_string()) {
    return plain(400, "body must be a JSON object with a text project");
  }
  // Three keys name the point and the rest, apart from the project, are changes:
  // {"project":"p1","tableId":"t1","id":7,"tagId":"temp","off":true} gives the point {tableId, id,
  // tagId} and the changes {off}. An incomplete point is left for SetLatest to refuse.
  json point = json::object(), changes = json::object();
  for (const auto& [key, value] : body.items()) {
    if (key == "tableId" || key == "id" || key == "tagId") {
      point[key] = value;
    } else if (key != "project") {
      changes[key] = value;
    }
  }
  auto set = platform.store().SetLatest(body["project"].get<std::string>(), point, changes);
  if (!set) return plain(400, set.error().Text());
  return {200, "application/json", set->dump()};
}

// Lets the call log hold a JSON answer as a structure whose fields can be looked up; a plain text
// answer that does not parse stays a string.
json bodyOf(const HttpAnswer& a) {
  json parsed = json::parse(a.body, nullptr, false);
  return parsed.is_discarded() ? json(a.body) : parsed;
}
}  // namespace

HttpAnswer ServeHttp(Platform& platform, const HttpCall& call, const std::string& instance) {
  HttpAnswer out = call.path == kLatestControl ? setLatest(platform, call) : answer(platform, call);
  // An absent query is recorded as null, which keeps it apart from an empty one, recorded as "".
  Call record{call.method + " " + call.path,
              instance,
              call.headers,
              json{{"query", call.query ? json(*call.query) : json()}, {"body", call.body}},
              {}};
  record.reply = Reply::Message({{"status", out.status}, {"body", bodyOf(out)}});
  platform.Record(std::move(record));
  return out;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Platform& platform, const std::string& host, int port,
                                                      std::string instance) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<HttpServer> http(new HttpServer());
  http->server_ = std::make_unique<httplib::Server>();
  // httplib takes ownership of the queue this returns and deletes it when listening ends.
  http->server_->new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  // The library reads no body of a GET: on a kept-alive connection its bytes
  // would be taken for the next request. One request per connection.
  http->server_->set_keep_alive_max_count(1);
  // The handler runs long after Start has returned, so it holds its own copy of the instance name;
  // the platform is only referenced.
  auto handle = [&platform, instance](const httplib::Request& req, httplib::Response& res) {
    HttpCall call{req.method, req.path, {}, std::nullopt, req.body};
    for (const auto& [key, value] : req.headers) {
      // Header names arrive in the client's spelling, while the lookups use lower-case keys:
      // "Authorization" must become "authorization". Taking unsigned char keeps tolower defined
      // for bytes above 127.
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      call.headers.emplace(std::move(lower), value);
    }
    if (req.has_param("query")) call.query = req.get_param_value("query");
    HttpAnswer a = ServeHttp(platform, call, instance);
    res.status = a.status;
    res.set_content(a.body, a.content_type.c_str());
  };
  http->server_->Get("/core/t/schema", handle);
  http->server_->Get("/spm/project", handle);
  http->server_->Post(std::string(kLatestControl), handle);
  // Both ways of binding report failure as -1, so the single check below covers them.
  http->port_ = port == 0 ? http->server_->bind_to_any_port(host) : port;
  if (port != 0 && !http->server_->bind_to_port(host.c_str(), port)) http->port_ = -1;
  if (http->port_ <= 0) return Unexpected(Errorf("platform-sim cannot listen for HTTP on %s:%d", host, port));
  // The unique_ptr is handed to the caller, but the object keeps its heap address, so the thread
  // can use the raw pointer until Shutdown joins it.
  auto* self = http.get();
  http->thread_ = std::thread([self] {
    self->server_->listen_after_bind();
    self->finished_ = true;
  });
  // Until the loop runs, stop() would be lost and Shutdown would wait forever.
  while (!http->server_->is_running() && !http->finished_) std::this_thread::yield();
  return http;
}

HttpServer::~HttpServer() { Shutdown(); }

void HttpServer::Shutdown() {
  if (!server_) return;
  // The order matters: stop() makes the loop return, join() waits for that, and only then may the
  // server be destroyed. The null pointer left behind makes a second call return at once.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}
}  // namespace kestrune::platformsim
