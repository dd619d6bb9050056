// What an HTTP call carries through its middlewares: the request and reply
// records, the request headers an operation asks for (`Transport`), and the
// HTTP client transport the client puts into the call context.
#pragma once

#include <strings.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"

namespace kestrune::apiclient {

// Header names compare without regard to case, as HTTP has them.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using HttpHeader = std::map<std::string, std::string, HeaderNameLess>;

struct HttpRequest {
  std::string method;                                       // "GET"
  std::string path;                                         // "/core/t/schema"
  std::vector<std::pair<std::string, std::string>> params;  // URL query, form-encoded when sent
  HttpHeader header;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeader header;
  std::string body;
};

// The request headers an operation wants on its HTTP call.
struct Transport {
  std::map<std::string, std::string> ReqHeader;
};

// A context carrying `transport` (replacing one it carried).
Context WithTransport(const Context& ctx, Transport transport);
// The request-header transport of `ctx`; nullptr when none.
const Transport* TransportOf(const Context& ctx);

// Marks a call context as made by the HTTP client for one call.
struct ClientTransport {
  std::string service;    // discovery name
  std::string operation;  // request path
};
Context WithClientTransport(const Context& ctx, ClientTransport transport);
const ClientTransport* ClientTransportOf(const Context& ctx);

// One step of an HTTP call; a middleware wraps the next one.
using HttpHandler = std::function<Result<HttpResponse>(const Context& ctx, HttpRequest& request)>;
using Middleware = std::function<HttpHandler(HttpHandler next)>;

// Go's url.Values encoding: "k=v&k2=v2", space as "+", all but [A-Za-z0-9-_.~] escaped.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params);
}  // namespace kestrune::apiclient
