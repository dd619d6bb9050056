// The dispatch tables of the data access client: per operation, each record
// kind it knows with the platform operation it forwards to and the text its
// failure is reported with ("%s" is the failure's own text). Names are
// matched exactly, letter case included. Immutable; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/interfaces/destination.h"

namespace kestrune::apiclient {
class Client;
}  // namespace kestrune::apiclient

namespace kestrune::interfaces::routes {
using apiclient::Client;

// The call shapes, arguments after the client and the context.
using GetCall = Result<std::string> (*)(Client&, const Context&, std::string_view project, std::string_view id,
                                        Destination result);
using QueryCall = Result<int64_t> (*)(Client&, const Context&, std::string_view project, const nlohmann::json& query,
                                      Destination result);
using PostCall = Result<void> (*)(Client&, const Context&, std::string_view project, const nlohmann::json& data,
                                  Destination result);
using UpdateCall = Result<void> (*)(Client&, const Context&, std::string_view project, std::string_view id,
                                    const nlohmann::json& data, Destination result);
// Delete (`key` is the record id) and GetPermissionFilter (`key` is the token).
using KeyCall = Result<void> (*)(Client&, const Context&, std::string_view project, std::string_view key,
                                 Destination result);

template <class Call>
struct Route {
  std::string_view name;
  Call call;
  const char* text;
};

std::span<const Route<GetCall>> Gets();
std::span<const Route<QueryCall>> Queries();  // the count is 0 where the kind does not pass it on
std::span<const Route<PostCall>> Posts();
std::span<const Route<UpdateCall>> Updates();
std::span<const Route<KeyCall>> Deletes();
std::span<const Route<KeyCall>> PermissionFilters();

// The route named exactly `name`, or nullptr.
template <class Call>
const Route<Call>* Find(std::span<const Route<Call>> table, std::string_view name) {
  for (const Route<Call>& route : table) {
    if (route.name == name) return &route;
  }
  return nullptr;
}
}  // namespace kestrune::interfaces::routes
