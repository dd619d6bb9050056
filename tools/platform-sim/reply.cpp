/*
 * Builds simulated replies and converts them to and from the JSON that scripts use. A reply is
 * either an error, with a code other than OK, or a message; IsError tells them apart by the code
 * alone. FromJson sorts a script into one of these and builds it through RpcError or Message,
 * while ToJson writes the form that FromJson reads back. Both directions look status codes up in
 * one table.
 */
#include "tools/platform-sim/reply.h"

#include <array>
#include <utility>

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// Read both ways, by name or number in statusCode and by value in codeName. The array size must
// change along with the entries.
constexpr std::array<std::pair<const char*, grpc::StatusCode>, 17> kCodes = {{
    {"OK", grpc::StatusCode::OK},
    {"CANCELLED", grpc::StatusCode::CANCELLED},
    {"UNKNOWN", grpc::StatusCode::UNKNOWN},
    {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
    {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
    {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
    {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
    {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
    {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
    {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
    {"ABORTED", grpc::StatusCode::ABORTED},
    {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
    {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
    {"INTERNAL", grpc::StatusCode::INTERNAL},
    {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
    {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
    {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
}};

// Takes the exact name or the integer: "UNAVAILABLE" and 14 give the same code. The type is tested
// before get, which throws on a mismatch.
[[nodiscard]] Result<grpc::StatusCode> statusCode(const json& code) {
  for (const auto& [name, value] : kCodes) {
    if ((code.is_string() && code.get<std::string>() == name) ||
        (code.is_number_integer() && code.get<int>() == static_cast<int>(value))) {
      return value;
    }
  }
  return Unexpected(Errorf("unknown gRPC status code %s", code.dump()));
}

const char* codeName(grpc::StatusCode code) {
  for (const auto& [name, value] : kCodes) {
    if (value == code) return name;
  }
  return "UNKNOWN";
}
}  // namespace

Reply Reply::Ok(json result, std::optional<int64_t> count) {
  // The count is added only when one is given; a count of 0 is still sent, since the test is for
  // presence.
  json fields = {{"status", true}, {"code", 200}, {"info", "success"}, {"result", std::move(result)}};
  if (count) fields["count"] = *count;
  return Message(std::move(fields));
}

Reply Reply::Fail(int32_t code, std::string info, std::string detail) {
  // Still a message with gRPC status OK: the failure shows only in the fields, and IsError is
  // false.
  return Message({{"status", false}, {"code", code}, {"info", std::move(info)}, {"detail", std::move(detail)}});
}

Reply Reply::RpcError(grpc::StatusCode code, std::string message) {
  Reply reply;
  reply.code = code;
  reply.error_message = std::move(message);
  return reply;
}

Reply Reply::Message(json fields) {
  Reply reply;
  reply.message = std::move(fields);
  return reply;
}

Result<Reply> Reply::FromJson(const json& spec) {
  if (!spec.is_object()) return Unexpected(Errorf("reply: want an object, got %s", spec.dump()));
  // "error" wins over "message", and an object with neither key is itself taken as the fields.
  if (spec.contains("error")) {
    const json& error = spec["error"];
    if (!error.is_object() || !error.contains("code")) {
      return Unexpected(Error::New("reply error: want {\"code\": ..., \"message\": ...}"));
    }
    auto code = statusCode(error["code"]);
    if (!code) return Unexpected(code.error());
    // With code OK, IsError would be false and the script's error would go out as an ordinary
    // empty message.
    if (*code == grpc::StatusCode::OK) return Unexpected(Error::New("reply error: code OK"));
    // Fetched as JSON so that a wrong type can be refused instead of throwing; a missing message
    // becomes empty text.
    const json message = error.value("message", json(""));
    if (!message.is_string()) return Unexpected(Error::New("reply error: message is not text"));
    return RpcError(*code, message.get<std::string>());
  }
  if (spec.contains("message")) return Message(spec["message"]);
  return Message(spec);
}

json Reply::ToJson() const {
  if (IsError()) return {{"error", {{"code", codeName(code)}, {"message", error_message}}}};
  // The wrapper keeps a message that has its own "error" or "message" field from being misread by
  // FromJson.
  return {{"message", message}};
}
}  // namespace kestrune::platformsim
