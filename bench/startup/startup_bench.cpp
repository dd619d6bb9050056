// Start-up time of the kestrune program: from exec until the schedule entries
// of every project are registered (one debug line per registered flow), with
// P projects of F schedule flows each. Flows fire once a year, so no run
// traffic disturbs the measurement. Each iteration starts a fresh process
// against one stack per argument pair.
//
//   build/bench/startup/startup_bench --benchmark_min_warmup_time=0
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"

namespace {
using namespace kestrune;
using nlohmann::json;

json seed(int projects, int flows) {
  json seed = {{"projects", json::array()}, {"data", json::object()}};
  for (int p = 0; p < projects; ++p) {
    const std::string id = "p" + std::to_string(p);
    seed["projects"].push_back({{"id", id}, {"name", id}, {"status", true}});
    json list = json::array();
    for (int f = 0; f < flows; ++f) {
      list.push_back({{"id", id + "-f" + std::to_string(f)},
                      {"name", "流程" + std::to_string(f)},
                      {"type", "计划事件"},
                      {"status", "published"},
                      {"settings", {{"cronExpression", "0 0 0 1 1 ?"}}},
                      {"publishFlow", json::array({{{"id", "start"}, {"type", "schedule"}}})}});
    }
    seed["data"][id] = {{"flow", list}};
  }
  return seed;
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void BM_StartUntilRegistered(benchmark::State& state) {
  const int projects = static_cast<int>(state.range(0));
  const int flows = static_cast<int>(state.range(1));
  e2e::Stack stack(seed(projects, flows));
  const size_t want = static_cast<size_t>(projects) * flows;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto service = e2e::Service::WithConfig(stack.ServiceConfig());
    const bool done = kestrune::testing::Eventually([&] { return count(service->Log(), "理后表达式") >= want; },
                                                    std::chrono::seconds(120), e2e::kPoll);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!done) {
      state.SkipWithError("not every flow was registered within 120 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["flows"] = static_cast<double>(want);
}
BENCHMARK(BM_StartUntilRegistered)
    ->Args({1, 100})
    ->Args({10, 100})
    ->Args({100, 50})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
