// What a simulated method answers: a gRPC error status, or the reply message
// given as JSON fields (see JsonToMessage for how bytes fields are filled).
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <optional>
#include <string>

#include <chrono>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::platformsim {
struct Reply {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string error_message;                          // when code is not OK
  nlohmann::json message = nlohmann::json::object();  // when code is OK
  // The answer leaves only this long after the call came (a busy service),
  // without holding a server thread meanwhile.
  std::chrono::milliseconds after{0};

  bool IsError() const { return code != grpc::StatusCode::OK; }
  grpc::Status Status() const { return {code, error_message}; }

  // An api.Response that succeeds with `result` (sent as JSON; a JSON string is
  // sent as its text) and, for counted queries, a count.
  static Reply Ok(nlohmann::json result, std::optional<int64_t> count = std::nullopt);
  // An api.Response with status false.
  static Reply Fail(int32_t code, std::string info, std::string detail);
  // The call ends with this gRPC status and no message.
  static Reply RpcError(grpc::StatusCode code, std::string message);
  // Any reply message, by its fields.
  static Reply Message(nlohmann::json fields);

  // A reply written as JSON, as scripts give it:
  //   {"error": {"code": "UNAVAILABLE" or 14, "message": "..."}}  a gRPC error
  //   {"message": {...fields...}}                                 any reply message
  //   {"status": ..., "code": ..., "info": ..., "result": ...}    an api.Response
  [[nodiscard]] static Result<Reply> FromJson(const nlohmann::json& spec);
  nlohmann::json ToJson() const;
};
}  // namespace kestrune::platformsim
