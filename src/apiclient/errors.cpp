#include "src/apiclient/errors.h"

namespace kestrune::apiclient {

Error Plain(std::string message) {
  base::ResponseError r;
  r.Message = std::move(message);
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
}  // namespace kestrune::apiclient
