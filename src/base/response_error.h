// ResponseError: the error record that carries an application code, an
// HTTP-style status and a message for the caller. Immutable once built; it
// travels inside an Error (Error::AsResponse finds it along a cause chain).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::base {

struct ResponseError {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  Error ERR;  // the cause, may be empty
  std::string Field;
  nlohmann::json Data;  // null when none

  // The cause's text when there is a cause, otherwise Message.
  const std::string& Text() const { return ERR ? ERR.Text() : Message; }
};

// Message = the formatted text; the cause is a new error with the same text.
template <class... A>
Error NewResponse(int status_code, int code, nlohmann::json data, std::string_view msg, const A&... args) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = status_code;
  r.Data = std::move(data);
  r.Message = Sprintf(msg, args...);
  r.ERR = Error::New(r.Message);
  return Error::FromResponse(std::move(r));
}

template <class... A>
Error NewResponseWithField(int status_code, std::string field, int code, nlohmann::json data, std::string_view msg,
                           const A&... args) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = status_code;
  r.Field = std::move(field);
  r.Data = std::move(data);
  r.Message = Sprintf(msg, args...);
  r.ERR = Error::New(r.Message);
  return Error::FromResponse(std::move(r));
}

// Status 400, no field, an empty map as data.
template <class... A>
Error New400Response(int code, std::string_view msg, const A&... args) {
  return NewResponseWithField(400, "", code, nlohmann::json::object(), msg, args...);
}

// Message = the formatted text; the cause is `err` with this call's stack
// recorded, or none when `err` is empty.
template <class... A>
Error WrapResponseWithField(const Error& err, int status_code, std::string field, int code, nlohmann::json data,
                            std::string_view msg, const A&... args) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = status_code;
  r.Field = std::move(field);
  r.Data = std::move(data);
  r.Message = Sprintf(msg, args...);
  r.ERR = Error::WithStack(err);
  return Error::FromResponse(std::move(r));
}

// The shared "server error" record: NewResponse(500, 500, none, "服务器发生错误").
const Error& ErrInternalServer();
}  // namespace kestrune::base
