// What the operation family's one call path costs: a flow query through it
// (discovery, metadata, credential, JSON both ways) against the same request
// on a bare generated stub, the argument checks alone, and a backup upload.
// Everything on loopback: a real etcd for discovery and the simulated platform.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <sstream>

#include "flow/flow.grpc.pb.h"
#include "src/apiclient/client.h"
#include "src/logger/logger.h"
#include "tests/support/api_config.h"
#include "tests/support/platform_stack.h"

namespace kestrune::apiclient {
namespace {
using nlohmann::json;

const json kQuery = {{"filter", {{"type", "计划事件"}}}, {"project", {{"id", 1}, {"settings", 1}}}};

// One etcd, one simulated platform with `kFlows` flows and one client, for the whole run.
struct Bench {
  static constexpr int kFlows = 10;

  Bench() : stack(options()) {
    stack.platform().tokens().Grant("bench", INT64_MAX);
    auto built = BuildClient(stack.etcd(), testing::TenantConfig("ak", "sk"));
    client = built.client;
    cleanup = built.cleanup;
  }

  static testing::PlatformStackOptions options() {
    json flows = json::array();
    for (int i = 0; i < kFlows; ++i) {
      flows.push_back({{"id", "f" + std::to_string(i)}, {"type", i % 2 ? "计划事件" : "报警事件"}});
    }
    testing::PlatformStackOptions options;
    options.seed = {{"credentials", {{{"ak", "ak"}, {"sk", "sk"}}}}, {"data", {{"p1", {{"flow", flows}}}}}};
    options.platform.max_kept = 16;  // calls are recorded; keep the record small
    return options;
  }

  testing::PlatformStack stack;
  std::shared_ptr<Client> client;
  base::Cleanup cleanup;
};

Bench& bench() {
  static Bench* b = [] {
    logger::SetLevel(logger::Level::kWarning);  // the instance filter logs every call at info
    return new Bench();                         // lives until exit; servers end with the process
  }();
  return *b;
}

void BM_QueryFlowThroughCallPath(benchmark::State& state) {
  Client& client = *bench().client;
  for (auto _ : state) {
    std::vector<json> flows;
    auto count = client.QueryFlow(Context::Background(), "p1", kQuery, &flows);
    if (!count) state.SkipWithError(count.error().Text().c_str());
    benchmark::DoNotOptimize(flows);
  }
}
BENCHMARK(BM_QueryFlowThroughCallPath)->UseRealTime();

void BM_QueryFlowOnBareStub(benchmark::State& state) {
  auto stub = flow::FlowService::NewStub(
      grpc::CreateChannel(bench().stack.instance().address(), grpc::InsecureChannelCredentials()));
  for (auto _ : state) {
    api::QueryRequest request;
    request.set_query(kQuery.dump());
    grpc::ClientContext context;
    context.AddMetadata("authorization", "bench");
    context.AddMetadata("x-request-project", "p1");
    api::Response reply;
    if (!stub->Query(&context, request, &reply).ok()) state.SkipWithError("call failed");
    auto flows = json::parse(reply.result()).get<std::vector<json>>();
    benchmark::DoNotOptimize(flows);
  }
}
BENCHMARK(BM_QueryFlowOnBareStub)->UseRealTime();

// A refusal by the argument checks: no stub, no network.
void BM_RefusedByChecks(benchmark::State& state) {
  Client& client = *bench().client;
  const json data = {{"name", "x"}};
  for (auto _ : state) {
    auto ok = client.UpdateTableData(Context::Background(), "p1", "t1", "", data, nullptr);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RefusedByChecks);

void BM_UploadBackup(benchmark::State& state) {
  Client& client = *bench().client;
  const std::string file(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::istringstream reader(file);
    auto ok = client.UploadBackup(Context::Background(), "p1", "pw", state.range(0), reader);
    if (!ok) state.SkipWithError(ok.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The simulator keeps every upload: a fixed number of rounds bounds its memory.
BENCHMARK(BM_UploadBackup)->Arg(1 << 20)->Iterations(64)->UseRealTime();
}  // namespace
}  // namespace kestrune::apiclient

BENCHMARK_MAIN();
