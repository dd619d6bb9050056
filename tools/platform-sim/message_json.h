// Platform messages seen as JSON, for recording requests and for scripting
// replies. Pure functions, safe from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::platformsim {
// Every field by its wire name, proto3 defaults included, so a test can tell
// an empty field from a missing key. A bytes field holding JSON is embedded as
// that JSON (empty bytes as null); other bytes become text. Enums are names.
nlohmann::json MessageToJson(const google::protobuf::Message& message);

// Sets the fields named in `fields` (an object); fields not named keep their
// values. A bytes field given a JSON string takes that text as is; any other
// value is sent as its JSON encoding, null as empty bytes. Refuses unknown
// field names and values of the wrong kind, naming the field.
[[nodiscard]] Result<void> JsonToMessage(const nlohmann::json& fields, google::protobuf::Message& message);
}  // namespace kestrune::platformsim
