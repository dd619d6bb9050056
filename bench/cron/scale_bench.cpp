// Scale of the scheduler: adding, memory, firing latency and idle CPU with up
// to 100,000 entries. Prints a table and one JSON object.
// Latencies leave out the first two seconds of firings (the executor starts its threads).
// Run: LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4 build/bench/cron/cron_scale_bench [--quick]
// (the service links tcmalloc; with glibc's allocator a firing freed on another
// thread than the one that made it costs several times as much)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/cron/cron.h"

namespace {
using namespace kestrune;
using Clock = std::chrono::system_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long rssBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Quiet schedules: one random moment a year each, so they spread over many due seconds.
std::vector<std::string> quietSpecs(size_t n) {
  std::mt19937 rng(7);
  std::vector<std::string> specs;
  specs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    specs.push_back(std::to_string(rng() % 60) + " " + std::to_string(rng() % 60) + " " + std::to_string(rng() % 24) +
                    " " + std::to_string(1 + rng() % 28) + " " + std::to_string(1 + rng() % 12) + " *");
  }
  return specs;
}

// Start delays of firings, measured from the due second.
class Latency {
 public:
  explicit Latency(size_t capacity) : micros_(capacity) {}
  // Firings before `from` are counted but not timed: the first seconds start the executor's threads.
  void TimeFrom(Clock::time_point from) { from_ = from; }
  void Record() {
    const auto now = Clock::now();
    fired_.fetch_add(1, std::memory_order_relaxed);
    if (now < from_) return;
    const auto late = now - std::chrono::floor<std::chrono::seconds>(now);
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i < micros_.size()) micros_[i] = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
  }
  size_t Count() const { return next_.load(); }
  size_t Fired() const { return fired_.load(); }
  struct Summary {
    double p50_ms, p99_ms, max_ms;
  };
  Summary Summarise() {
    std::vector<int64_t> v(micros_.begin(), micros_.begin() + std::min(Count(), micros_.size()));
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))] / 1000.0; };
    return {at(0.50), at(0.99), v.back() / 1000.0};
  }

 private:
  std::vector<int64_t> micros_;
  std::atomic<size_t> next_{0}, fired_{0};
  Clock::time_point from_{};
};

void sleepToSecond(double fraction) {
  const auto now = Clock::now();
  const auto next = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
  std::this_thread::sleep_until(next +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(fraction)));
}

struct AddResult {
  size_t n;
  double add_s;
  double bytes_per_entry;
};

AddResult measureAdd(size_t n) {
  const auto specs = quietSpecs(n);
  cron::Scheduler cron(cron::ExecutorSpawnAll(base::ProcessExecutor()));
  cron.Start();
  const long before = rssBytes();
  const auto t0 = Clock::now();
  for (const auto& spec : specs) (void)cron.AddFunc(spec, [] {}).value();
  const double add_s = seconds(Clock::now() - t0);
  const long after = rssBytes();
  cron.Stop();
  return {n, add_s, static_cast<double>(after - before) / n};
}

struct FiringResult {
  std::string name;
  size_t entries, due_per_second;
  Latency::Summary latency;
  size_t fired, expected;
};

constexpr int kWarmUp = 2;  // seconds of firings left out of the latency figures

// Runs the job on the loop thread itself: what is left is the scheduler's own delay.
void inlineSpawn(std::function<void()> task) { task(); }

// `due` entries fire every second among `quiet` others, for `window` seconds.
FiringResult measureFiring(const std::string& name, size_t due, size_t quiet, int window, cron::SpawnAll spawn) {
  Latency latency(due * (window + 2));
  cron::Scheduler cron(std::move(spawn));
  for (const auto& spec : quietSpecs(quiet)) (void)cron.AddFunc(spec, [] {}).value();
  for (size_t i = 0; i < due; ++i) (void)cron.AddFunc("* * * * * *", [&latency] { latency.Record(); }).value();
  sleepToSecond(0.2);
  const auto first = std::chrono::floor<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(1);
  latency.TimeFrom(first + std::chrono::seconds(kWarmUp));
  cron.Start();  // first firings at the next second
  std::this_thread::sleep_until(first + std::chrono::seconds(window - 1) + std::chrono::milliseconds(900));
  const Context done = cron.Stop();
  done.WaitFor(std::chrono::seconds(10));
  return {name, due + quiet, due, latency.Summarise(), latency.Fired(), due * static_cast<size_t>(window)};
}

double measureCpu(size_t due, size_t quiet, int window) {
  cron::Scheduler cron(cron::ExecutorSpawnAll(base::ProcessExecutor()));
  std::atomic<size_t> fired{0};
  for (const auto& spec : quietSpecs(quiet)) (void)cron.AddFunc(spec, [] {}).value();
  for (size_t i = 0; i < due; ++i) (void)cron.AddFunc("* * * * * *", [&fired] { fired++; }).value();
  cron.Start();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the executor settle
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double used = cpuSeconds() - c0;
  const double wall = seconds(Clock::now() - t0);
  cron.Stop();
  return 100.0 * used / wall;
}

double measureSwap(size_t total, size_t project) {
  cron::Scheduler cron(cron::ExecutorSpawnAll(base::ProcessExecutor()));
  cron.Start();
  const auto specs = quietSpecs(total);
  std::vector<cron::EntryID> ids;
  for (const auto& spec : specs) ids.push_back(cron.AddFunc(spec, [] {}).value());
  const auto t0 = Clock::now();
  for (size_t i = 0; i < project; ++i) cron.Remove(ids[i * (total / project)]);
  for (size_t i = 0; i < project; ++i) (void)cron.AddFunc(specs[i], [] {}).value();
  const double took = seconds(Clock::now() - t0);
  cron.Stop();
  return took;
}
}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int window = quick ? 4 : 12;
  const int cpu_window = quick ? 5 : 20;

  std::vector<AddResult> adds;
  for (size_t n : {1000, 10000, 100000}) adds.push_back(measureAdd(n));
  // Idle CPU first, before the firing runs leave executor threads behind.
  const double cpu_10 = measureCpu(10, 100000, cpu_window);
  const double cpu_0 = measureCpu(0, 100000, cpu_window);
  std::vector<FiringResult> firings;
  // inline: the scheduler alone; slices: production (a batch cut into four
  // tasks of a four-thread executor); executor: one task per firing in one
  // batch; executor-each: one Go per firing.
  base::Executor firing_executor(4);
  const std::pair<std::string, cron::SpawnAll> spawns[] = {
      {"/inline", cron::EachThrough(inlineSpawn)},
      {"/slices", cron::ExecutorSlices(firing_executor, 4)},
      {"/executor", cron::ExecutorSpawnAll(base::ProcessExecutor())},
      {"/executor-each", cron::EachThrough(cron::ExecutorSpawn(base::ProcessExecutor()))}};
  for (const auto& [suffix, spawn] : spawns) {
    firings.push_back(measureFiring("1k_every_second" + suffix, 1000, 0, window, spawn));
    firings.push_back(measureFiring("100k_every_second" + suffix, 100000, 0, window, spawn));
    firings.push_back(measureFiring("10_due_among_100k" + suffix, 10, 100000, window, spawn));
  }
  const double swap = measureSwap(100000, 1000);

  std::printf("%-20s %12s %16s\n", "entries", "add all (s)", "RSS/entry (B)");
  for (const auto& a : adds) std::printf("%-20zu %12.4f %16.1f\n", a.n, a.add_s, a.bytes_per_entry);
  std::printf("\n%-34s %8s %8s %8s %8s %10s %10s\n", "firing", "entries", "due/s", "p50 ms", "p99 ms", "max ms",
              "fired/exp");
  for (const auto& f : firings) {
    std::printf("%-34s %8zu %8zu %8.3f %8.3f %10.3f %5zu/%zu\n", f.name.c_str(), f.entries, f.due_per_second,
                f.latency.p50_ms, f.latency.p99_ms, f.latency.max_ms, f.fired, f.expected);
  }
  std::printf("\nCPU over %d s, 10 due/s among 100k: %.4f%% of a core\n", cpu_window, cpu_10);
  std::printf("CPU over %d s, none due among 100k:  %.4f%% of a core\n", cpu_window, cpu_0);
  std::printf("swap one project's 1000 entries among 100k: %.3f ms\n\n", swap * 1000);

  std::printf("{\"add\":[");
  for (size_t i = 0; i < adds.size(); ++i) {
    std::printf("%s{\"entries\":%zu,\"add_s\":%.4f,\"rss_bytes_per_entry\":%.1f}", i ? "," : "", adds[i].n,
                adds[i].add_s, adds[i].bytes_per_entry);
  }
  std::printf("],\"firing\":[");
  for (size_t i = 0; i < firings.size(); ++i) {
    const auto& f = firings[i];
    std::printf(
        "%s{\"case\":\"%s\",\"entries\":%zu,\"due_per_second\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
        "\"max_ms\":%.3f,\"fired\":%zu,\"expected\":%zu}",
        i ? "," : "", f.name.c_str(), f.entries, f.due_per_second, f.latency.p50_ms, f.latency.p99_ms, f.latency.max_ms,
        f.fired, f.expected);
  }
  std::printf("],\"cpu_percent_10_due\":%.4f,\"cpu_percent_none_due\":%.4f,\"swap_1000_ms\":%.3f}\n", cpu_10, cpu_0,
              swap * 1000);
  return 0;
}
