// The data access client over the platform API client. Every failure comes
// back as a plain error (no ResponseError fields) whose text names what was
// called, e.g. "调用流程修改grpc错误,id为空".
#pragma once

#include <memory>

#include "src/interfaces/data.h"

namespace kestrune::apiclient {
class Client;
}  // namespace kestrune::apiclient

namespace kestrune::interfaces {

// Cannot fail. The returned client shares `client` and never changes it; it
// has no clean-up of its own (the API client's closes the connections).
std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<apiclient::Client> client);
}  // namespace kestrune::interfaces
