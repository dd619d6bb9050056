// The schedule service under load, end to end over loopback: the simulated
// platform behind real gRPC and etcd discovery, the real API and data access
// clients, Redis, the scheduler and the registration code. Prints one table.
//
//   build/bench/service/service_bench [--projects 1000] [--flows 10] [--big 10000]
//                                     [--rounds 5] [--events 200] [--event-flows 100]
//                                     [--flood 4000] [--flood-projects 40]
//   build/bench/service/service_bench --resync [--projects 1000] [--flows 10]
//
// --resync measures one pass of the periodic resync instead (every project
// rebuilt from its unchanged list) after the start-up.
//
// Nearly all of the rebuild's CPU time is JSON trees being allocated and freed;
// with tcmalloc (LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4) it
// roughly halves. Wall times depend on what else the machine runs: the CPU
// columns say what the work itself costs.
#include <dlfcn.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench/service/seed.h"
#include "bench/service/stack.h"
#include "src/base/executor.h"
#include "src/base/local_time.h"
#include "src/logger/logger.h"
#include "tests/support/eventually.h"

namespace kestrune::servicebench {
namespace {
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using Millis = std::chrono::duration<double, std::milli>;

struct Flags {
  int projects = 1000, flows = 10, big = 10000, rounds = 5, events = 200, event_flows = 100;
  int flood = 4000, flood_projects = 40;
  size_t rebuilds_at_once = 0;  // the program's default
  bool resync = false;          // start-up, then a resync pass, nothing else
};

// Counts the service's log lines instead of printing them; the first registration
// of every project logs "未获取到定时任务缓存" by design, which would bury the table.
class CountingWriter final : public logger::Writer {
 public:
  Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    ++lines_;
    if (line.find("未获取到定时任务缓存") == std::string_view::npos) last_other_ = line;
    return {};
  }
  std::string Summary() {
    std::lock_guard lock(mu_);
    return fmt::format(
        "{} log lines at warning level or above; last other than the expected first-registration line: {}", lines_,
        last_other_.empty() ? "none" : last_other_);
  }

 private:
  std::mutex mu_;
  size_t lines_ = 0;
  std::string last_other_;
};

struct Row {
  std::string scenario, result, target;
  bool met = true;
};

// Resident memory after returning freed heap pages, so that growth is what is
// kept. A preloaded tcmalloc keeps freed pages until told (malloc_trim is glibc's).
int64_t residentBytes() {
  malloc_trim(0);
  using Release = void (*)();
  if (auto release = reinterpret_cast<Release>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"))) release();
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Bytes the program holds allocated: tcmalloc's count when it is preloaded,
// else glibc's. Unlike RSS, free lists and fragmentation do not count.
int64_t heapBytes() {
  using Property = int (*)(const char*, size_t*);
  if (auto property = reinterpret_cast<Property>(dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"))) {
    size_t bytes = 0;
    if (property("generic.current_allocated_bytes", &bytes)) return static_cast<int64_t>(bytes);
  }
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// Polled every 100 µs: the wait is part of what is measured.
constexpr auto kPoll = std::chrono::microseconds(100);

// Nearest rank: the smallest value with at least p of the values at or below it.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

size_t processThreads() {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

std::vector<Row> startUp(Stack& stack, Service& s, const Flags& f) {
  // The project the "change" events name is listed too: the program ignores events of unlisted ones.
  const size_t want = static_cast<size_t>(f.projects) * f.flows + f.event_flows;
  const int64_t before = residentBytes(), heap_before = heapBytes();
  const auto t0 = Clock::now();
  if (auto ok = s.stats->StartCron(); !ok) throw std::runtime_error("StartCron: " + ok.error().Text());
  const bool all = Eventually([&] { return s.services.cron->Size() >= want; }, std::chrono::seconds(60), kPoll);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The platform's record of every call and reply is not the service's memory.
  stack.platform().ClearCalls();
  auto per_flow = [&](int64_t grown) { return static_cast<double>(grown) / static_cast<double>(want); };
  const double rss_cached = per_flow(residentBytes() - before), heap_cached = per_flow(heapBytes() - heap_before);
  // The flow lists stay cached for minutes after a rebuild; without them, what
  // is left is the registration itself.
  const auto ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
  for (int p = 0; p < f.projects; ++p) {
    std::ignore = s.services.flows->TriggerDeleteType(ctx.ctx, *s.services.redis, fmt::format("p{:04}", p),
                                                      entitys::kScheduleFlowType);
  }
  const double rss_entries = per_flow(residentBytes() - before), heap_entries = per_flow(heapBytes() - heap_before);
  return {{fmt::format("start-up: {} projects x {} flows, 1 x {}", f.projects, f.flows, f.event_flows),
           all ? fmt::format("{:.2f} s", seconds)
               : fmt::format("only {} of {} entries in 60 s", s.services.cron->Size(), want),
           "<= 5 s", all && seconds <= 5},
          {"per registered flow, lists still cached",
           fmt::format("RSS {:.0f} B, heap {:.0f} B", rss_cached, heap_cached), "(measured)", true},
          {"per registered flow, lists dropped", fmt::format("RSS {:.0f} B, heap {:.0f} B", rss_entries, heap_entries),
           "<= 4096 B", rss_entries <= 4096}};
}

// CPU time of the calling thread or of the whole process, in milliseconds.
double cpuMillis(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Renames every flow of the project on the platform, so that the next rebuild
// registers each of them anew (a rebuild keeps the entries of unchanged flows).
void renameAll(Stack& stack, const std::string& project, int round) {
  for (const auto& flow : stack.platform().store().Collection("flow", project)) {
    stack.platform().store().Update("flow", project, flow.value("id", ""), {{"name", fmt::format("r{}", round)}});
  }
}

// The rebuild runs on this thread (the gRPC reply is decoded here too), so the
// thread's CPU time is the service's share; the process's adds the in-process
// platform, which in production runs elsewhere. `changed`: every flow renamed
// before each round (all entries swapped); otherwise the list is as registered.
Row rebuild(Stack& stack, Service& s, const Flags& f, bool changed) {
  std::vector<double> wall, thread_cpu, process_cpu;
  for (int round = 0; round < f.rounds; ++round) {
    if (changed) renameAll(stack, "big", round);
    const auto ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
    const double thread0 = cpuMillis(RUSAGE_THREAD), process0 = cpuMillis(RUSAGE_SELF);
    const auto t0 = Clock::now();
    auto ok = flow::TriggerEditOrDeleteScheduleFlow(ctx.ctx, s.services, "big");
    wall.push_back(Millis(Clock::now() - t0).count());
    thread_cpu.push_back(cpuMillis(RUSAGE_THREAD) - thread0);
    process_cpu.push_back(cpuMillis(RUSAGE_SELF) - process0);
    ctx.cancel();
    if (!ok) throw std::runtime_error("rebuild: " + ok.error().Text());
    if (auto ids = s.services.tasks->Get("big"); !ids || ids->size() != static_cast<size_t>(f.big)) {
      throw std::runtime_error(fmt::format("rebuild registered {} of {}", ids ? ids->size() : 0, f.big));
    }
  }
  const double median = percentile(wall, 0.5);
  return {fmt::format("rebuild of 1 project, {} flows, {} ({} rounds)", f.big,
                      changed ? "every flow changed" : "none changed", f.rounds),
          fmt::format("median {:.0f} ms, max {:.0f} ms; CPU {:.0f} ms service, {:.0f} ms with platform", median,
                      *std::max_element(wall.begin(), wall.end()), percentile(thread_cpu, 0.5),
                      percentile(process_cpu, 0.5)),
          "<= 1000 ms", median <= 1000};
}

// One "change" event through mosquitto, every flow renamed, until the project's
// entries are all new.
double changeEvent(Stack& stack, Service& s, size_t flows, int round) {
  renameAll(stack, "hundred", round);
  const auto before = s.services.tasks->Get("hundred");
  const int64_t newest = before && !before->empty() ? *std::max_element(before->begin(), before->end()) : 0;
  const auto t0 = Clock::now();
  stack.Publish("hundred", "change");
  const bool done = Eventually(
      [&] {
        auto ids = s.services.tasks->Get("hundred");
        return ids && ids->size() == flows && ids->front() > newest;
      },
      std::chrono::seconds(10), kPoll);
  if (!done) throw std::runtime_error("a change event was not handled within 10 s");
  return Millis(Clock::now() - t0).count();
}

Row changeEvents(Stack& stack, Service& s, const Flags& f) {
  std::vector<double> ms;
  for (int i = 0; i < f.events; ++i) ms.push_back(changeEvent(stack, s, f.event_flows, i));
  const double p99 = percentile(ms, 0.99);
  return {fmt::format("\"change\" event via mosquitto, {} flows ({} events)", f.event_flows, f.events),
          fmt::format("p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms", percentile(ms, 0.5), p99,
                      *std::max_element(ms.begin(), ms.end())),
          "p99 <= 100 ms", p99 <= 100};
}

// Samples the process's and the executor's thread counts until destroyed.
class ThreadPeak {
 public:
  ThreadPeak()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            process_ = std::max(process_.load(), processThreads());
            executor_ = std::max(executor_.load(), base::ProcessExecutor().Threads());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  size_t process() const { return process_; }
  size_t executor() const { return executor_; }

 private:
  std::atomic<size_t> process_{0}, executor_{0};
  std::jthread sampler_;
};

// A burst of "change" events over a few projects, published as fast as the broker
// takes them: every project must end up rebuilt once more after its last event,
// while threads and memory stay near their idle level.
std::vector<Row> flood(Stack& stack, Service& s, const Flags& f) {
  const int projects = std::min(f.flood_projects, f.projects);
  auto name = [](int p) { return fmt::format("p{:04}", p); };
  std::vector<int64_t> newest(projects, 0);
  for (int p = 0; p < projects; ++p) {
    renameAll(stack, name(p), 0);  // so that a rebuild shows in new entries
    if (auto ids = s.services.tasks->Get(name(p)); ids && !ids->empty()) {
      newest[p] = *std::max_element(ids->begin(), ids->end());
    }
  }
  const size_t idle_threads = processThreads(), idle_executor = base::ProcessExecutor().Threads();
  const int64_t rss_before = residentBytes();
  stack.platform().ClearCalls();
  auto peak = std::make_unique<ThreadPeak>();
  const auto t0 = Clock::now();
  for (int i = 0; i < f.flood; ++i) stack.Publish(name(i % projects), "change");
  const double publish_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Rebuilt after the last event: every entry newer than any before the flood,
  // and no rebuild running or queued (the flow-list queries stop).
  size_t queries = 0;
  const bool settled = Eventually(
      [&] {
        for (int p = 0; p < projects; ++p) {
          auto ids = s.services.tasks->Get(name(p));
          if (!ids || ids->size() != static_cast<size_t>(f.flows) ||
              *std::min_element(ids->begin(), ids->end()) <= newest[p]) {
            return false;
          }
        }
        const size_t now = stack.platform().Calls("/flow.FlowService/Query").size();
        const bool still = now == queries;
        queries = now;
        return still;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500));
  const double drained_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t peak_process = peak->process(), peak_executor = peak->executor();
  peak.reset();
  const size_t after_threads = processThreads(), after_executor = base::ProcessExecutor().Threads();
  stack.platform().ClearCalls();  // the platform's record of calls is not the service's memory
  const int64_t rss_after = residentBytes();
  // Idle executor threads leave after 30 s.
  std::this_thread::sleep_for(std::chrono::seconds(35));
  const size_t rested_threads = processThreads(), rested_executor = base::ProcessExecutor().Threads();
  const int64_t rss_rested = residentBytes();
  return {{fmt::format("flood: {} \"change\" events over {} projects", f.flood, projects),
           settled ? fmt::format("published in {:.1f} s, all rebuilt and quiet after {:.1f} s, {} flow-list queries",
                                 publish_s, drained_s, queries)
                   : "not every project rebuilt within 120 s",
           "all rebuilt", settled},
          {"flood: threads (process / executor)",
           fmt::format("idle {} / {}, peak {} / {}, settled {} / {}, 35 s later {} / {}", idle_threads, idle_executor,
                       peak_process, peak_executor, after_threads, after_executor, rested_threads, rested_executor),
           "(measured)", true},
          {"flood: RSS",
           fmt::format("{:.1f} MB before, {:.1f} MB settled, {:.1f} MB 35 s later", rss_before / 1e6, rss_after / 1e6,
                       rss_rested / 1e6),
           "(measured)", true}};
}

// The highest entry id of the start-up projects: a rebuild that registered anything anew raises it.
int64_t newestEntry(Service& s, const Flags& f) {
  int64_t newest = 0;
  for (int p = 0; p < f.projects; ++p) {
    if (auto ids = s.services.tasks->Get(fmt::format("p{:04}", p)); ids && !ids->empty()) {
      newest = std::max(newest, *std::max_element(ids->begin(), ids->end()));
    }
  }
  return newest;
}

// What a resync costs: every listed project rebuilt with nothing changed. The
// pass the program makes (Stats::RebuildListed: the project list, then the
// rebuilds, 16 at once on the process executor) gives the wall time and the
// process's CPU, which includes the in-process platform answering; the same
// rebuilds one after the other on this thread give the service's own CPU.
std::vector<Row> resyncPass(Stack& stack, Service& s, const Flags& f) {
  const size_t entries = s.services.cron->Size();
  const int64_t newest = newestEntry(s, f);
  stack.platform().ClearCalls();
  const double process0 = cpuMillis(RUSAGE_SELF);
  const auto t0 = Clock::now();
  const auto ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto listed = s.stats->RebuildListed(ctx.ctx);
  if (!listed) throw std::runtime_error("resync: " + listed.error().Text());
  const bool done = Eventually([&] { return s.stats->RebuildsActive() == 0; }, std::chrono::seconds(120), kPoll);
  const double wall = Millis(Clock::now() - t0).count(), process = cpuMillis(RUSAGE_SELF) - process0;
  const size_t queries = stack.platform().Calls("/flow.FlowService/Query").size();
  const bool kept = s.services.cron->Size() == entries && newestEntry(s, f) == newest;

  std::vector<double> thread_cpu;
  const auto t1 = Clock::now();
  for (int p = 0; p < f.projects; ++p) {
    const double thread0 = cpuMillis(RUSAGE_THREAD);
    if (auto ok = flow::TriggerEditOrDeleteScheduleFlow(ctx.ctx, s.services, fmt::format("p{:04}", p)); !ok) {
      throw std::runtime_error("resync rebuild: " + ok.error().Text());
    }
    thread_cpu.push_back(cpuMillis(RUSAGE_THREAD) - thread0);
  }
  const double serial_wall = Millis(Clock::now() - t1).count();
  double service = 0;
  for (double ms : thread_cpu) service += ms;
  const double n = static_cast<double>(*listed);
  return {{fmt::format("resync pass: {} projects x {} flows, none changed", *listed, f.flows),
           done ? fmt::format("wall {:.0f} ms ({:.2f} ms/project), CPU with platform {:.0f} ms ({:.2f} ms/project), "
                              "{} flow-list queries",
                              wall, wall / n, process, process / n, queries)
                : "rebuilds still running after 120 s",
           "all rebuilt", done},
          {"resync pass: entries", kept ? "every entry kept" : "entries re-registered or lost", "kept", kept},
          {"resync pass, one project at a time: service CPU",
           fmt::format("{:.0f} ms ({:.2f} ms/project, p99 {:.2f} ms), wall {:.0f} ms", service,
                       service / static_cast<double>(f.projects), percentile(thread_cpu, 0.99), serial_wall),
           "(measured)", true}};
}

void printTable(const std::vector<Row>& rows) {
  std::printf("%-52s  %-72s  %-14s  %s\n", "scenario", "result", "target", "");
  for (const Row& r : rows) {
    std::printf("%-52s  %-72s  %-14s  %s\n", r.scenario.c_str(), r.result.c_str(), r.target.c_str(),
                r.met ? "ok" : "MISSED");
  }
}

int run(const Flags& f) {
  base::PinLocalZone();  // as the program does
  logger::SetLevel(logger::Level::kWarning);
  auto log = std::make_shared<CountingWriter>();
  logger::SetOutput(log);
  nlohmann::json seed = EmptySeed();
  for (int p = 0; p < f.projects; ++p) AddProject(seed, fmt::format("p{:04}", p), f.flows, true);
  AddProject(seed, "big", f.big, false);
  AddProject(seed, "hundred", f.event_flows, true);
  Stack stack(seed);
  auto service = stack.NewService(f.rebuilds_at_once);
  std::vector<Row> rows = startUp(stack, *service, f);
  if (f.resync) {
    for (Row& row : resyncPass(stack, *service, f)) rows.push_back(std::move(row));
  } else {
    rows.push_back(rebuild(stack, *service, f, true));
    rows.push_back(rebuild(stack, *service, f, false));
    rows.push_back(changeEvents(stack, *service, f));
    for (Row& row : flood(stack, *service, f)) rows.push_back(std::move(row));
  }
  printTable(rows);
  std::printf("%s\n", log->Summary().c_str());
  return std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.met; }) ? 0 : 1;
}
}  // namespace
}  // namespace kestrune::servicebench

int main(int argc, char** argv) {
  kestrune::servicebench::Flags f;
  CLI::App app{"Schedule service benchmark over loopback (etcd, redis-server, mosquitto, simulated platform)."};
  app.add_option("--projects", f.projects, "projects registered at start-up")->check(CLI::PositiveNumber);
  app.add_option("--flows", f.flows, "schedule flows per start-up project")->check(CLI::PositiveNumber);
  app.add_option("--big", f.big, "schedule flows of the rebuilt project")->check(CLI::PositiveNumber);
  app.add_option("--rounds", f.rounds, "rebuilds of that project")->check(CLI::PositiveNumber);
  app.add_option("--events", f.events, "\"change\" events sent")->check(CLI::PositiveNumber);
  app.add_option("--event-flows", f.event_flows, "schedule flows of the project the events name")
      ->check(CLI::PositiveNumber);
  app.add_option("--rebuilds-at-once", f.rebuilds_at_once, "project rebuilds running at once (default: the program's)");
  app.add_option("--flood", f.flood, "\"change\" events of the burst")->check(CLI::PositiveNumber);
  app.add_option("--flood-projects", f.flood_projects, "start-up projects the burst is spread over")
      ->check(CLI::PositiveNumber);
  app.add_flag("--resync", f.resync, "after the start-up, one resync pass (every project rebuilt, nothing changed)");
  CLI11_PARSE(app, argc, argv);
  try {
    return kestrune::servicebench::run(f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "service_bench: %s\n", e.what());
    return 2;
  }
}
