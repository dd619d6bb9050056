// The failure records of platform calls.
#pragma once

#include <string>

#include "api/api.pb.h"
#include "src/base/error.h"
#include "src/base/printf.h"
#include "src/base/response_error.h"

namespace kestrune::apiclient {
// A record carrying only its message.
Error Plain(std::string message);

template <class... A>
Error Plainf(std::string_view format, const A&... args) {
  return Plain(base::Sprintf(format, args...));
}

// Plainf of a format whose one verb is a %w for `cause`: the same record and
// text, with `cause` kept on its chain, so Is still finds what it carries
// (ErrNoToken, no_token.h).
Error PlainWrap(std::string_view format, const Error& cause);

// A missing or unsuccessful reply (`reply` may be null), in one of the two
// shapes each operation is fixed to. A: outer Message the reply's info, cause
// "响应不成功, <detail>". B: Code the reply's code, StatusCode 400, Message
// "响应不成功, <detail>".
Error ShapeA(const api::Response* reply);
Error ShapeB(const api::Response* reply);

// An HTTP error reply: the body decoded as a ResponseError (keys matched to
// the member names without regard to case), else Message = the body; either
// way StatusCode = `status`.
Error ParseBody(int status, const std::string& body);
}  // namespace kestrune::apiclient
