// What the data client adds to a platform call: the kind lookup alone, and a
// flow query through it next to the same query made on the API client
// directly (etcd discovery, loopback gRPC to the simulated platform).
#include <benchmark/benchmark.h>

#include <memory>

#include "src/apiclient/client.h"
#include "src/entitys/flow_schema.h"
#include "src/interfaces/data_client.h"
#include "src/interfaces/data_routes.h"
#include "tests/support/api_config.h"
#include "tests/support/platform_stack.h"

namespace kestrune::interfaces {
namespace {
using nlohmann::json;

void BM_FindRoute(benchmark::State& state) {
  const char* name = state.range(0) ? "flowTriggerRecord" : "Flow";  // the last row, or no row
  for (auto _ : state) benchmark::DoNotOptimize(routes::Find(routes::Posts(), name));
}
BENCHMARK(BM_FindRoute)->Arg(1)->Arg(0);

// One etcd, one simulated instance with `flows` flows, one client: built once.
struct Stack {
  testing::PlatformStack platform;
  apiclient::Built built;
  std::shared_ptr<DataAquisitionClient> data;

  explicit Stack(int flows) : platform(options(flows)) {
    built = apiclient::BuildClient(platform.etcd(), testing::TenantConfig("ak1", "sk1"));
    data = NewDataAquisitionClient(built.client);
  }
  ~Stack() { built.cleanup(); }

  static testing::PlatformStackOptions options(int flows) {
    json list = json::array();
    for (int i = 0; i < flows; ++i) {
      list.push_back({{"id", "f" + std::to_string(i)},
                      {"name", "flow"},
                      {"type", "计划事件"},
                      {"settings", {{"type", "day"}}},
                      {"publishFlow", json::array({{{"id", "n1"}}})}});
    }
    testing::PlatformStackOptions options;
    options.seed = {{"credentials", {{{"ak", "ak1"}, {"sk", "sk1"}}}}, {"data", {{"p1", {{"flow", list}}}}}};
    options.platform.max_kept = 1;  // the calls are not looked at
    options.instances = {{.id = "bench", .metadata = {}}};
    return options;
  }
};

const json& flowQuery() {
  static const json query = {{"filter", {{"type", "计划事件"}}}, {"project", {{"id", 1}, {"settings", 1}}}};
  return query;
}

void BM_QueryFlowDirect(benchmark::State& state) {
  Stack stack(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<entitys::FlowSchema> flows;
    if (!stack.built.client->QueryFlow(Context::Background(), "p1", flowQuery(), &flows)) {
      state.SkipWithError("query failed");
    }
  }
}
BENCHMARK(BM_QueryFlowDirect)->Arg(10)->Arg(1000)->UseRealTime();

void BM_QueryFlowThroughDataClient(benchmark::State& state) {
  Stack stack(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<entitys::FlowSchema> flows;
    if (!stack.data->Query(Context::Background(), "flow", "p1", flowQuery(), &flows)) {
      state.SkipWithError("query failed");
    }
  }
}
BENCHMARK(BM_QueryFlowThroughDataClient)->Arg(10)->Arg(1000)->UseRealTime();
}  // namespace
}  // namespace kestrune::interfaces

BENCHMARK_MAIN();
