// The error and JSON replies of the diagnostic listener, its not-found reply
// and the recovery that turns a fault of a handler into the server-error reply.
// Handlers share only read-only data; safe from the server's threads.
#pragma once

#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::diag {

// The body of an error reply.
struct ErrorItem {
  int Code = 0;
  std::string Message;
  std::string Field;
  std::string Detail;
};
nlohmann::ordered_json ToJson(const ErrorItem& item);

using Handler = httplib::Server::Handler;

// The project of a request: its "x-request-project" header, else that query
// parameter, else "default".
std::string GetProjectName(const httplib::Request& req);
// The JSON reply: "<", ">" and "&" escaped; "__project_id__" replaced by the
// project on a GET; the six characters u+0027 read back as an apostrophe.
void ResJSON(const httplib::Request& req, httplib::Response& res, int status, const nlohmann::ordered_json& value);
// The error reply of `err` (the server-error record when it carries none),
// logging its cause by status.
void ResError(const httplib::Request& req, httplib::Response& res, const Error& err);

// The reply for every path and method without a route (404, code 100030003).
Handler NoRouteHandler();
// Runs `next`; a fault it throws is logged ("[panic]: %v", with its stack) and
// answered with the server-error reply.
Handler RecoveryMiddleware(Handler next);
}  // namespace kestrune::diag
