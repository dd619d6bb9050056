// Fuzz target for what the platform and etcd send back: a reply message off the
// wire with its two error shapes and its JSON result decoded into the records
// the service reads (the flow-list reader checked against a parse and decode),
// an instance record from the registry, and an HTTP error body (scripts/fuzz reply).
//
// Input: a first byte that picks the road, then the bytes as they arrive.
// Any crash, hang or uncaught exception is a finding.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "src/apiclient/call_path.h"
#include "src/apiclient/errors.h"
#include "src/apiclient/proxy_result.h"
#include "src/apiclient/registry.h"
#include "src/base/json.h"
#include "src/entitys/flow_list.h"
#include "src/entitys/flow_schema.h"
#include "src/entitys/project_schema.h"

using namespace kestrune;

namespace {
// What a flow list decodes to, or its refusal's text; `read` throws nlohmann's exceptions.
template <class Read>
std::string flowsOf(Read read) {
  try {
    std::vector<entitys::FlowSchema> flows = read();
    for (auto& f : flows) f.Flow = f.Extra = nullptr;  // the list reader keeps neither
    return nlohmann::json(flows).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
}

// The list reader of the flow cache must agree with a parse and decode. Past
// the depth limit it leaves records out instead, and the tree would overflow
// the stack: it is read alone.
void compareFlowLists(const std::string& bytes) {
  if (base::JsonDepth(bytes) > base::kMaxJsonDepth) {
    flowsOf([&] { return entitys::ParseFlowList(bytes); });
    return;
  }
  const std::string tree = flowsOf([&] {
    std::vector<entitys::FlowSchema> flows;
    apiclient::DecodeOwned(nlohmann::json::parse(bytes), flows);
    return flows;
  });
  if (flowsOf([&] { return entitys::ParseFlowList(bytes); }) != tree) std::abort();
}

// The result bytes into every kind of destination the service decodes to.
void decodeAll(const std::string& bytes) {
  compareFlowLists(bytes);
  std::vector<entitys::FlowSchema> flows;
  std::ignore = apiclient::DecodeInto(bytes, apiclient::Destination(&flows));
  std::vector<entitys::ProjectSchema> projects;
  std::ignore = apiclient::DecodeInto(bytes, apiclient::Destination(&projects));
  std::map<std::string, nlohmann::json> map;
  std::ignore = apiclient::DecodeInto(bytes, apiclient::Destination(&map));
  apiclient::ProxyResult proxy;
  std::ignore = apiclient::DecodeInto(bytes, apiclient::Destination(&proxy));
  nlohmann::json any;
  std::ignore = apiclient::DecodeInto(bytes, apiclient::Destination(&any));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const std::string data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 4) {
    case 0: {
      api::Response reply;
      if (!reply.ParseFromString(data)) return 0;
      if (!reply.status()) {
        apiclient::ShapeA(&reply).Text();
        apiclient::ShapeB(&reply).Text();
        return 0;
      }
      decodeAll(reply.result());
      return 0;
    }
    case 1:
      decodeAll(data);
      return 0;
    case 2:
      std::ignore = apiclient::ParseInstance(data);
      return 0;
    default:
      apiclient::ParseBody(400 + static_cast<int>(size % 200), data).Text();
      return 0;
  }
}
