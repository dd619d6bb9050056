// A list of flow records straight from the platform's JSON text, without a
// tree of the whole reply: a 10,000-flow list is 8 MB, mostly drawings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/entitys/flow_schema.h"

namespace kestrune::entitys {

// The records as a parse followed by from_json would give them, save that the
// drawing (`Flow`) and `Extra` are checked for their type but not kept: nothing
// that reads a list uses them. Throws what that parse and decode would throw,
// with the same texts (nlohmann's parse_error, then type_error for the first
// record in error). A record nested deeper than base::kMaxJsonDepth is left
// out, and named in `tooDeep` (its id, or "#<place in the list>" when the id
// was not read before the depth was reached); the others are kept.
std::vector<FlowSchema> ParseFlowList(std::string_view text, std::vector<std::string>* tooDeep = nullptr);
}  // namespace kestrune::entitys
