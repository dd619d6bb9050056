// One timeout-warning pass for many projects, end to end over loopback: the
// simulated platform behind real gRPC and etcd discovery, the real API and data
// access clients, Redis, the caches and Stats. Every project's pass starts in
// the same second, as the two-minute job starts them; meanwhile schedule
// entries fire every second and their lateness is compared with a quiet spell.
//
//   build/bench/warning/warning_bench [--projects 1000] [--flows 10] [--records 100]
//                                     [--entries 200] [--quiet 10]
//
// Each project has two tables of `records` records; each of its alarm flows
// watches both (the cached schemas and record lists serve all its flows), and
// the last record of the second table is off, so every flow reads both tables
// and starts once; a second pass within the minute starts nothing (interval).
// The simulated platform runs in this process: CPU, threads and RSS include it,
// and its call log (every request and reply) dominates the peak RSS; "after"
// is measured with that log cleared.
#include <fmt/format.h>
#include <malloc.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "bench/service/seed.h"
#include "bench/service/stack.h"
#include "src/app/providers.h"
#include "src/app/table_records_adapter.h"
#include "src/interfaces/data_client.h"
#include "src/logger/logger.h"

namespace kestrune::warningbench {
namespace {
using nlohmann::json;
using Clock = std::chrono::system_clock;
using Millis = std::chrono::duration<double, std::milli>;

struct Flags {
  int projects = 1000, flows = 10, records = 100, entries = 200, quiet = 10;
};

json seed(const Flags& f) {
  json projects = json::array(), data = json::object();
  const json schema = {
      {"properties", {{"name", {{"type", "string"}}}, {"dept", {{"type", "array"}, {"relateTo", "Department"}}}}}};
  for (int p = 0; p < f.projects; ++p) {
    const std::string id = fmt::format("p{}", p);
    projects.push_back({{"id", id}});
    json flows = json::array(), latest = json::array(), records = json::object();
    for (int i = 0; i < f.flows; ++i) {
      flows.push_back({{"id", fmt::format("w{}", i)},
                       {"name", "超时"},
                       {"type", "报警事件"},
                       {"status", "published"},
                       {"publishFlow", json::parse(R"([{"id": "start"}])")},
                       {"settings",
                        {{"warningType", "timeout"},
                         {"dateType", "table"},
                         {"triggerInterval", 600},
                         {"table", {{{"id", "ta"}}, {{"id", "tb"}}}},
                         {"dataPoint", {{{"id", "temp"}}}}}}});
    }
    for (const char* table : {"ta", "tb"}) {
      json list = json::array();
      for (int r = 0; r < f.records; ++r) {
        const std::string rid = fmt::format("r{}", r);
        list.push_back({{"id", rid}, {"name", "泵"}, {"dept", {"d1"}}});
        const bool off = std::string(table) == "tb" && r == f.records - 1;
        latest.push_back({{"tableId", table}, {"id", rid}, {"tagId", "temp"}, {"value", 1.5}, {"off", off}});
      }
      records[table] = std::move(list);
    }
    data[id] = {{"flow", std::move(flows)},
                {"table", {{{"id", "ta"}, {"schema", schema}}, {{"id", "tb"}, {"schema", schema}}}},
                {"records", std::move(records)},
                {"dataLatest", std::move(latest)}};
  }
  return {{"credentials", json::array({{{"ak", servicebench::kAK}, {"sk", servicebench::kSK}}})},
          {"projects", std::move(projects)},
          {"data", std::move(data)}};
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Start delays of schedule firings from their due second.
class Lateness {
 public:
  void Record() {
    const auto now = Clock::now();
    const double late = Millis(now - std::chrono::floor<std::chrono::seconds>(now)).count();
    std::lock_guard lock(mu_);
    if (on_) samples_.push_back(late);
  }
  void Start() {
    std::lock_guard lock(mu_);
    samples_.clear();
    on_ = true;
  }
  // p99 and max of what was recorded since Start, and the count.
  std::tuple<double, double, size_t> Stop() {
    std::lock_guard lock(mu_);
    on_ = false;
    auto v = samples_;
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    return {v[std::min(v.size() - 1, static_cast<size_t>(0.99 * v.size()))], v.back(), v.size()};
  }

 private:
  std::mutex mu_;
  std::vector<double> samples_;
  bool on_ = false;
};

std::map<std::string, size_t> callsByMethod(platformsim::Platform& platform) {
  std::map<std::string, size_t> out;
  for (const auto& c : platform.Calls()) ++out[c.method];
  return out;
}

struct PassResult {
  double seconds = 0;
  long peak_threads = 0, rss_before_kb = 0, peak_rss_kb = 0, rss_after_kb = 0;
  std::map<std::string, size_t> calls;
  double p99 = 0, max = 0;
  size_t firings = 0;
};

PassResult pass(servicebench::Service& s, platformsim::Platform& platform, Lateness& lateness) {
  PassResult r;
  platform.ClearCalls();
  r.rss_before_kb = statusKb("VmRSS:");
  // Start at a second's beginning, as the job does.
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(Clock::now()) + std::chrono::milliseconds(20));
  lateness.Start();
  const auto t0 = std::chrono::steady_clock::now();
  if (auto ok = s.stats->checkOffTag(); !ok) throw std::runtime_error(ok.error().Text());
  while (s.stats->PassesRunning() > 0) {
    r.peak_threads = std::max(r.peak_threads, statusKb("Threads:"));
    r.peak_rss_kb = std::max(r.peak_rss_kb, statusKb("VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::tie(r.p99, r.max, r.firings) = lateness.Stop();
  r.calls = callsByMethod(platform);
  // The simulator keeps every call with its request and reply: without that log
  // (and with freed memory handed back) what stays is the service's and the seed's.
  platform.ClearCalls();
  malloc_trim(0);
  r.rss_after_kb = statusKb("VmRSS:");
  return r;
}

int run(const Flags& f) {
  logger::SetLevel(logger::Level::kWarning);
  logger::SetOutput(logger::FdWriter(2));
  fmt::print("seeding {} projects x {} alarm flows x 2 tables x {} records\n", f.projects, f.flows, f.records);
  servicebench::Stack stack(seed(f));
  auto service = stack.NewService();

  Lateness lateness;
  for (int i = 0; i < f.entries; ++i) {
    if (!service->services.cron->AddFunc("* * * * * ?", [&lateness] { lateness.Record(); })) return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the executor starts its threads
  lateness.Start();
  std::this_thread::sleep_for(std::chrono::seconds(f.quiet));
  const auto [quiet_p99, quiet_max, quiet_n] = lateness.Stop();

  const PassResult first = pass(*service, stack.platform(), lateness);
  const PassResult second = pass(*service, stack.platform(), lateness);
  size_t starts = 0;
  for (const auto& run : stack.platform().Runs()) starts += run.flow.starts_with("w");

  fmt::print(
      "\n{} schedule entries firing every second; quiet {} s: lateness p99 {:.1f} ms, max {:.1f} ms ({} firings)\n",
      f.entries, f.quiet, quiet_p99, quiet_max, quiet_n);
  fmt::print("{:<8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>22} {:>9}\n", "pass", "seconds", "calls",
             "schema", "records", "latest", "runs", "flows", "threads", "RSS MB before/peak/after", "late p99");
  for (const auto& [name, r] : {std::pair{"first", first}, std::pair{"second", second}}) {
    auto n = [&r](const char* m) { return r.calls.count(m) ? r.calls.at(m) : 0; };
    size_t total = 0;
    for (const auto& [_, c] : r.calls) total += c;
    fmt::print("{:<8} {:>8.2f} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8.0f}/{:>6.0f}/{:>6.0f} {:>9.1f}\n", name,
               r.seconds, total, n("/core.TableSchemaService/Get"), n("/core.TableDataService/Query"),
               n("/core.DataQueryService/PostLatest"), n("/engine.EngineService/Run"), n("/flow.FlowService/Query"),
               r.peak_threads, r.rss_before_kb / 1024.0, r.peak_rss_kb / 1024.0, r.rss_after_kb / 1024.0, r.p99);
  }
  fmt::print("flow runs started in both passes: {} (want {}: one per flow, then none within the interval)\n", starts,
             f.projects * f.flows);
  fmt::print("schedule lateness p99: quiet {:.1f} ms, during the first pass {:.1f} ms (max {:.1f}), rise {:.1f} ms\n",
             quiet_p99, first.p99, first.max, first.p99 - quiet_p99);
  return starts == static_cast<size_t>(f.projects * f.flows) ? 0 : 1;
}
}  // namespace
}  // namespace kestrune::warningbench

int main(int argc, char** argv) {
  kestrune::warningbench::Flags f;
  CLI::App app{"One timeout-warning pass for many projects over loopback"};
  app.add_option("--projects", f.projects);
  app.add_option("--flows", f.flows, "alarm flows per project");
  app.add_option("--records", f.records, "records per table (two tables per project)");
  app.add_option("--entries", f.entries, "schedule entries firing every second during the passes");
  app.add_option("--quiet", f.quiet, "seconds of firings measured without a pass");
  CLI11_PARSE(app, argc, argv);
  return kestrune::warningbench::run(f);
}
