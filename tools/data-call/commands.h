// The commands of data-call, a tool for operators: one operation of the data
// access client against the platform, its answer printed as JSON. A kind the
// client does not serve is refused here with the kinds it does serve, where
// the client itself would silently do nothing.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/interfaces/data.h"

namespace kestrune::datacall {

struct Request {
  std::string op;       // get, query, post, update, delete, get-data, query-data
  std::string kind;     // the record kind; for get-data and query-data the table id
  std::string project;  // "" is sent as "default"
  std::string id;       // get, update, delete, get-data
  std::string json;     // query or data as JSON text: query, post, update, query-data
};

// The operations the tool offers, in the order its help lists them.
const std::vector<std::string>& Ops();

// Runs `req`: {"result": decoded reply} plus "count" for query. Refuses an
// unknown operation, a kind the operation does not serve, and an argument
// that is not JSON, before anything is sent.
[[nodiscard]] Result<nlohmann::json> Run(const Context& ctx, interfaces::DataAquisitionClient& data,
                                         const Request& req);
}  // namespace kestrune::datacall
