// What one simulated platform call costs: in process (decode, checks, answer
// from the seed, encode) and over a loopback gRPC channel.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "api/api.pb.h"
#include "flow/flow.grpc.pb.h"
#include "tools/platform-sim/platform.h"
#include "tools/platform-sim/server.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// A project with `flows` flows, half of them schedule flows.
Platform* newPlatform(int flows) {
  json list = json::array();
  for (int i = 0; i < flows; ++i) {
    // Odd indexes get the type that scheduleQuery filters on: of 10 flows, f1, f3, f5, f7 and f9
    // match.
    list.push_back({{"id", "f" + std::to_string(i)},
                    {"name", "flow"},
                    {"type", i % 2 ? "计划事件" : "报警事件"},
                    {"settings", {{"type", "day"}}}});
  }
  auto store = Store::FromJson(json{{"data", {{"p1", {{"flow", list}}}}}});
  // The caller owns the result; both benchmarks put it straight into a unique_ptr.
  auto* platform = new Platform(std::move(*store));
  // The same token is sent as the authorization value by both benchmarks.
  platform->tokens().Grant("bench", INT64_MAX);
  return platform;
}

api::QueryRequest scheduleQuery() {
  api::QueryRequest request;
  request.set_query(json{{"filter", {{"type", "计划事件"}}}, {"project", {{"id", 1}, {"settings", 1}}}}.dump());
  return request;
}

void BM_ServeFlowQuery(benchmark::State& state) {
  std::unique_ptr<Platform> platform(newPlatform(static_cast<int>(state.range(0))));
  const Metadata headers = {{"authorization", "bench"}, {"x-request-project", "p1"}};
  // Serialized once outside the loop, so encoding the request is not part of the measured cost.
  const std::string request = scheduleQuery().SerializeAsString();
  for (auto _ : state) {
    auto outcome = platform->Serve("/flow.FlowService/Query", headers, request, "bench");
    benchmark::DoNotOptimize(outcome);
    // Runs inside the timed loop, so its cost is included in the result.
    platform->ClearCalls();
  }
}
BENCHMARK(BM_ServeFlowQuery)->Arg(10)->Arg(1000);

void BM_LoopbackFlowQuery(benchmark::State& state) {
  std::unique_ptr<Platform> platform(newPlatform(static_cast<int>(state.range(0))));
  // Declared after `platform` and therefore destroyed before it, so the server does not outlive
  // the object it serves.
  auto server = SimServer::Start(*platform, {});
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  // Channel and stub are shared by all iterations; gRPC connects lazily, so the first call also
  // bears the connection setup.
  auto stub = flow::FlowService::NewStub(grpc::CreateChannel((*server)->address(), grpc::InsecureChannelCredentials()));
  const api::QueryRequest request = scheduleQuery();
  for (auto _ : state) {
    // A gRPC client context serves a single call, so each iteration builds a new one with its
    // metadata.
    grpc::ClientContext context;
    context.AddMetadata("authorization", "bench");
    context.AddMetadata("x-request-project", "p1");
    api::Response reply;
    if (!stub->Query(&context, request, &reply).ok()) state.SkipWithError("call failed");
    platform->ClearCalls();
  }
}
BENCHMARK(BM_LoopbackFlowQuery)->Arg(10)->Arg(1000)->UseRealTime();
}  // namespace
}  // namespace kestrune::platformsim

BENCHMARK_MAIN();
