// Decoding the flow list of a 10,000-flow project (8.6 MB of JSON, the service
// bench's flows): the list reader against a parse and decode through a tree,
// and the parsers' floors (a parse that builds nothing: nlohmann's, and
// simdjson's, which the reader parses with).
//
//   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4 build/bench/flow_list/flow_list_bench
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "bench/service/seed.h"
#include "src/apiclient/destination.h"
#include "src/entitys/flow_list.h"

namespace kestrune {
namespace {
const std::string& listText() {
  static const std::string text = [] {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 10000; ++i) list.push_back(servicebench::ScheduleFlow("big", i));
    return list.dump();
  }();
  return text;
}

void BM_ListReader(benchmark::State& state) {
  listText();  // built before the clock starts
  for (auto _ : state) {
    auto list = entitys::ParseFlowList(listText());
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(listText().size()));
}
BENCHMARK(BM_ListReader)->Unit(benchmark::kMillisecond);

void BM_TreeThenDecode(benchmark::State& state) {
  listText();  // built before the clock starts
  for (auto _ : state) {
    std::vector<entitys::FlowSchema> list;
    apiclient::DecodeOwned(nlohmann::json::parse(listText()), list);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(listText().size()));
}
BENCHMARK(BM_TreeThenDecode)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  listText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::accept(listText()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(listText().size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

// The list reader's parser alone: validation and the index of the document.
void BM_SimdjsonOnly(benchmark::State& state) {
  listText();
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    benchmark::DoNotOptimize(parser.parse(listText().data(), listText().size()).get(doc));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(listText().size()));
}
BENCHMARK(BM_SimdjsonOnly)->Unit(benchmark::kMillisecond);
}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
