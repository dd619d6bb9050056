// The firing path in this process, without a network: the scheduler hands each
// due second's batch to a 4-thread executor in slices, as the service does, and
// every firing runs its rules and builds its run (FireAsync) for an engine that
// answers at once. Lateness is taken where the run request would leave (the
// engine's call), from the due second; CPU is the process's per firing.
//
// Each entry has the settings, start time, end time and configuration of a
// platform flow. What the scheduler's hand-over costs alone, with a job that does
// nothing: build/bench/cron/cron_scale_bench ("/slices").
//
//   build/bench/firing/firing_path_bench [--entries 100000] [--seconds 10]
#include <fmt/format.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <thread>

#include "src/flow/flow_schedule.h"
#include "src/flow/schedule_cron.h"
#include "src/flow/schedule_entry.h"

namespace kestrune::pathbench {
namespace {
using Clock = std::chrono::system_clock;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Keeps the lateness of each run request, from its due second.
class Engine final : public flow::FlowEngine {
 public:
  explicit Engine(size_t capacity) : micros_(capacity) {}
  Result<void> Run(const Context&, std::string_view, std::string_view, std::string_view,
                   const nlohmann::json&) override {
    return {};
  }
  void RunAsync(const Context&, std::string_view, std::string_view, std::string_view, const nlohmann::json&,
                flow::RunDone done) override {
    const auto now = Clock::now();
    if (now >= from_) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      const auto late = now - std::chrono::floor<std::chrono::seconds>(now);
      if (i < micros_.size()) micros_[i] = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
    }
    started_.fetch_add(1, std::memory_order_relaxed);
    done({});
  }
  void TimeFrom(Clock::time_point from) { from_ = from; }
  size_t Started() const { return started_.load(); }
  double Percentile(double p) {
    std::vector<int64_t> v(micros_.begin(), micros_.begin() + std::min(next_.load(), micros_.size()));
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))] / 1000.0;
  }

 private:
  std::vector<int64_t> micros_;
  std::atomic<size_t> next_{0}, started_{0};
  Clock::time_point from_ = Clock::time_point::max();
};

flow::ScheduleEntry entryOf(int i) {
  flow::FlowSchema record;
  record.ID = "f" + std::to_string(i);
  record.Name = "流程" + std::to_string(i);
  record.StartTime = "2024-01-01 00:00:00";
  record.Settings = {{"type", "second"}, {"startTime", {{"second", 1}}}, {"endTime", "2099-01-01 00:00:00"}};
  record.PublishFlow = nlohmann::json::parse(R"([{"id":"start","type":"schedule","next":["n1"]},
      {"id":"n1","type":"record","config":{"table":"t1","fields":["a","b","c"]}}])");
  return flow::NewScheduleEntry(flow::ScheduleEntry::Path::kChange, "p1", std::move(record),
                                flow::SplitYearAndLastDay("* * * * * ?"));
}
}  // namespace
}  // namespace kestrune::pathbench

int main(int argc, char** argv) {
  using namespace kestrune;
  using namespace kestrune::pathbench;
  int entries = 100000, seconds = 10;
  CLI::App app{"the firing path in process: dispatch lateness and CPU per firing"};
  app.add_option("--entries", entries, "every-second entries")->check(CLI::PositiveNumber);
  app.add_option("--seconds", seconds, "length of the measurement")->check(CLI::Range(3, 600));
  CLI11_PARSE(app, argc, argv);

  base::Executor executor(4);
  auto cron = std::make_shared<cron::Scheduler>(cron::ExecutorSlices(executor, 4));
  auto engine = std::make_shared<Engine>(static_cast<size_t>(entries) * (seconds + 2));
  auto services = std::make_shared<flow::FiringServices>();
  services->engine = engine;
  const std::shared_ptr<const flow::FiringServices> shared = services;
  for (int i = 0; i < entries; ++i) {
    auto entry = std::make_shared<const flow::ScheduleEntry>(entryOf(i));
    (void)cron
        ->AddHeld(entry->cron.cron,
                  [entry, shared](cron::Seconds due, cron::Hold hold) {
                    flow::FireAsync(entry, shared, {due}, std::move(hold));
                  })
        .value();
  }
  cron->Start();
  // Two seconds to start the threads, then the measured ones.
  const auto from = std::chrono::ceil<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(2);
  engine->TimeFrom(from);
  std::this_thread::sleep_until(from);
  const double cpu0 = cpuSeconds();
  const size_t started0 = engine->Started();
  std::this_thread::sleep_for(std::chrono::seconds(seconds) - std::chrono::milliseconds(100));
  const double cpu = cpuSeconds() - cpu0;
  const size_t started = engine->Started() - started0;
  cron->Stop().WaitFor(std::chrono::seconds(10));
  fmt::print(
      "{} every-second entries, {} s: {} runs of {} due, lateness at the run request p50 {:.1f} ms, "
      "p99 {:.1f} ms, max {:.1f} ms; {:.1f} us CPU per firing\n",
      entries, seconds, started, static_cast<size_t>(entries) * seconds, engine->Percentile(0.5),
      engine->Percentile(0.99), engine->Percentile(1.0), 1e6 * cpu / std::max<double>(started, 1));
  return 0;
}
