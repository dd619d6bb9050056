// The simulated platform's built-in answers, by method path: what a real
// platform service does with the seed's records, in the platform's reply
// shapes. Methods without an entry have no built-in answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/platform-sim/reply.h"
#include "tools/platform-sim/runs.h"
#include "tools/platform-sim/store.h"
#include "tools/platform-sim/tokens.h"

namespace kestrune::platformsim {
// What the answers read and change.
struct World {
  Store& store;
  TokenIssuer& tokens;
  RunLog& runs;
};

struct Request {
  const std::string& project;  // the "x-request-project" metadata, "" when absent
  const nlohmann::json& body;  // the request message as MessageToJson gives it
};

using Behaviour = std::function<Reply(World&, const Request&)>;

// The built-in answer of `method`, or nullptr.
const Behaviour* FindBehaviour(std::string_view method);
}  // namespace kestrune::platformsim
