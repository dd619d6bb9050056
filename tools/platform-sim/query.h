// The platform's query options applied to a list of records, as far as the
// service's callers use them: equality filters (dotted paths, "$in"),
// projection, sort, skip and limit. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::platformsim {
struct QueryResult {
  nlohmann::json records;  // a list
  int64_t count = 0;       // records matched before skip and limit
};

// `query` is null (everything) or an object with the keys "filter", "project",
// "sort", "skip" and "limit"; other keys of the platform's options are accepted
// and ignored. Refuses a query that is not an object, filter operators other
// than "$in", and a "$in" that is not given a list.
[[nodiscard]] Result<QueryResult> ApplyQuery(const nlohmann::json& records, const nlohmann::json& query);

// A record id as text: strings as they are, integral numbers without a
// fraction, anything else as its JSON.
std::string IdText(const nlohmann::json& id);
}  // namespace kestrune::platformsim
