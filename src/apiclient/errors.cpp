/*
 * Builds the client's errors as base::ResponseError records, each handed to Error::FromResponse.
 * The sources are a message, a wrapped cause, a protobuf reply that may be null, or a reply body.
 * A body is first decoded as a JSON record and kept whole as the message when that fails.
 */
#include "src/apiclient/errors.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "src/base/json.h"

namespace kestrune::apiclient {

Error Plain(std::string message) {
  base::ResponseError r;
  r.Message = std::move(message);
  return Error::FromResponse(std::move(r));
}

Error PlainWrap(std::string_view format, const Error& cause) {
  base::ResponseError r;
  r.ERR = Errorf(format, cause);
  r.Message = r.ERR.Text();
  return Error::FromResponse(std::move(r));
}

Error ShapeA(const api::Response* reply) {
  base::ResponseError r;
  r.Message = reply ? reply->info() : "";
  r.ERR = Plainf("响应不成功, %s", reply ? reply->detail() : "");
  return Error::FromResponse(std::move(r));
}

Error ShapeB(const api::Response* reply) {
  base::ResponseError r;
  r.Code = reply ? reply->code() : 0;
  r.StatusCode = 400;
  r.Message = base::Sprintf("响应不成功, %s", reply ? reply->detail() : "");
  return Error::FromResponse(std::move(r));
}
namespace {
// Key case is ignored, null values leave the field's default, and a wrongly typed value ends in
// false.
bool decodeRecord(const std::string& body, base::ResponseError& r) {
  auto j = base::ParseJson(body, "platform error reply");
  if (!j || !j->is_object()) return false;
  try {
    for (const auto& [key, value] : j->items()) {
      auto is = [&key](const char* name) { return strcasecmp(key.c_str(), name) == 0; };
      if (value.is_null()) continue;
      if (is("code")) {
        r.Code = value.get<int>();
      } else if (is("message")) {
        r.Message = value.get<std::string>();
      } else if (is("field")) {
        r.Field = value.get<std::string>();
      } else if (is("data")) {
        r.Data = value;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

Error ParseBody(int status, const std::string& body) {
  base::ResponseError r;
  if (!decodeRecord(body, r)) {
    // A failed decode may have filled some fields: {"code":5,"message":7} sets Code to 5 before
    // the message throws. The reset drops that 5, and StatusCode is set after it so as to survive.
    r = base::ResponseError();
    r.Message = body;
  }
  r.StatusCode = status;
  return Error::FromResponse(std::move(r));
}
}  // namespace kestrune::apiclient
