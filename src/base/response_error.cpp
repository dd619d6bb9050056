/*
 * Builds one server-error value on first call and shares it afterwards.
 */
#include "src/base/response_error.h"

namespace kestrune::base {
const Error& ErrInternalServer() {
  static const Error err = NewResponse(500, 500, nullptr, "服务器发生错误");
  return err;
}
}  // namespace kestrune::base
