// FlowRecords: the platform's stored flow records, as the schedule domain
// reads and changes them: a query of a project's flows and the update of one
// flow. The data access client implements it in the wiring; tests fake these
// two calls only. Each use gets a port of its own size (the timeout warnings
// will have theirs). Implementations are safe for concurrent callers.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "src/apiclient/destination.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace kestrune::cache {

class FlowRecords {
 public:
  virtual ~FlowRecords() = default;
  // Decodes the project's flows matching `query` (its "filter", "project", ...) into `dest`.
  [[nodiscard]] virtual Result<void> Query(const Context& ctx, std::string_view project, const nlohmann::json& query,
                                           apiclient::Destination dest) = 0;
  // Changes the fields in `data` of flow `id`; the platform's reply goes to `dest`.
  [[nodiscard]] virtual Result<void> Update(const Context& ctx, std::string_view project, std::string_view id,
                                            const nlohmann::json& data, apiclient::Destination dest) = 0;
};
}  // namespace kestrune::cache
