// Cost of Schedule::Next per expression shape, following the chain of firings
// as the scheduler does. Run: build/bench/cron/cron_next_bench (TZ as wanted).
#include <benchmark/benchmark.h>

#include "src/cron/schedule.h"

namespace {
using kestrune::cron::ParseSchedule;
using kestrune::cron::Seconds;

void nextChain(benchmark::State& state, const char* spec) {
  const auto schedule = ParseSchedule(spec).value();
  const Seconds start{std::chrono::seconds(1704067200)};  // 2024-01-01 00:00:00 UTC
  const Seconds stop{std::chrono::seconds(1704067200 + 40LL * 365 * 86400)};
  Seconds t = start;
  for (auto _ : state) {
    const auto next = schedule.Next(t);
    t = next && *next < stop ? *next : start;
    benchmark::DoNotOptimize(t);
  }
}

BENCHMARK_CAPTURE(nextChain, every_second, "* * * * * *");
BENCHMARK_CAPTURE(nextChain, steps, "15 0/2 * * * ?");
BENCHMARK_CAPTURE(nextChain, lists, "0 0,30 8,12,18 * * MON,WED,FRI");
BENCHMARK_CAPTURE(nextChain, dom_dow_or, "0 0 12 1,15 * MON");
BENCHMARK_CAPTURE(nextChain, yearly, "@yearly");
BENCHMARK_CAPTURE(nextChain, month_end, "0 0 0 31 * *");
BENCHMARK_CAPTURE(nextChain, leap_day, "0 0 0 29 2 *");
}  // namespace

BENCHMARK_MAIN();
