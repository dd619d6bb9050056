// What the data client adds to a platform call: the kind lookup alone, and a
// flow query through it next to the same query made on the API client
// directly (etcd discovery, loopback gRPC to the simulated platform).
#include <benchmark/benchmark.h>

#include <memory>

#include "src/apiclient/client.h"
#include "src/entitys/flow_schema.h"
#include "src/etcd/client.h"
#include "src/interfaces/data_client.h"
#include "src/interfaces/data_routes.h"
#include "tests/support/etcd_server.h"
#include "tools/platform-sim/etcd_registrar.h"
#include "tools/platform-sim/platform.h"
#include "tools/platform-sim/server.h"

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
  testing::EtcdServer etcd;
  std::shared_ptr<etcd::Client> etcd_client;
  std::unique_ptr<platformsim::Platform> platform;
  std::unique_ptr<platformsim::SimServer> server;
  apiclient::Built built;
  std::shared_ptr<DataAquisitionClient> data;

  explicit Stack(int flows) {
    etcd::Config cfg;
    cfg.Endpoints = {etcd.Endpoint()};
    cfg.DialTimeout = 5;
    etcd_client = *etcd::NewConn(cfg, base::ProcessExecutor());
    json list = json::array();
    for (int i = 0; i < flows; ++i) {
      list.push_back({{"id", "f" + std::to_string(i)},
                      {"name", "flow"},
                      {"type", "计划事件"},
                      {"settings", {{"type", "day"}}},
                      {"publishFlow", json::array({{{"id", "n1"}}})}});
    }
    json seed = {{"credentials", {{{"ak", "ak1"}, {"sk", "sk1"}}}}, {"data", {{"p1", {{"flow", list}}}}}};
    platformsim::PlatformOptions options;
    options.max_kept = 1;  // the calls are not looked at
    platform = std::make_unique<platformsim::Platform>(std::move(*platformsim::Store::FromJson(seed)), options);
    server = std::move(*platformsim::SimServer::Start(*platform, {.id = "bench", .metadata = {}}));
    platformsim::EtcdRegistrar registrar(etcd_client);
    std::ignore = platformsim::Register(registrar, platformsim::InstanceRecords(server->Info()));
    apiclient::Config api;
    api.Type = "tenant";
    api.AK = "ak1";
    api.SK = "sk1";
    built = apiclient::BuildClient(etcd_client, api);
    data = NewDataAquisitionClient(built.client);
  }
  ~Stack() { built.cleanup(); }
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
