// Every due firing once, measured with the real program over loopback (etcd,
// redis-server, mosquitto, the simulated platform in this process), counted per
// flow and due second at the platform:
//  - kill -9, SIGTERM and SIGSTOP (past the lease) of the active one of two
//    replicas: seconds lost, runs started twice, and for kill -9 the time until
//    every second missed in the failover had run; the same after Redis was
//    restarted empty 2 s before (rterm, rkill); the active one frozen for
//    `--freeze` seconds just after Redis stalled 1.5 s past a due second, so
//    that a second's claims are queued inside it (freeze);
//  - a lone process down for `--down` seconds, with a 60 s window and with none;
//  - the ledger's cost: firing lateness (due second to the platform's receipt)
//    p50/p99 with and without the ledger, and ledger round trips per due second.
//
//   build/bench/once/once_bench [--flows 1000] [--lease 3] [--down 20] [--costs 1000[,10000]] [--seconds 20]
//                               [--trials 1] [--kinds kill,term,stop,rterm,rkill,freeze] [--kill-at 20,100]
//                               [--freeze 90] [--uncertain skip|refire] [--verbose]
//                               [--phases replicas,restart,cost]
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "src/util/timex/time.h"
#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace kestrune::oncebench {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;
using e2e::Service;

struct Flags {
  int flows = 1000, lease = 3, down = 20, seconds = 20, trials = 1;
  std::string kinds = "kill,term,stop";
  int freeze = 90;
  std::string uncertain = "skip";
  bool verbose = false;
  std::vector<int> costs{1000};
  // Milliseconds after a due second the signal is sent at, one per failover in
  // turn; none: wherever the failover's start falls.
  std::vector<int> killAt;
};

json seed(int flows) {
  json many = json::array();
  for (int i = 0; i < flows; ++i) many.push_back(e2e::EverySecondFlow("f" + std::to_string(i)));
  return {{"projects", {{{"id", "once"}, {"name", "一次"}}}}, {"data", {{"once", {{"flow", many}}}}}};
}

std::string text(Wall::time_point t) { return timex::FormatLocal(std::chrono::floor<std::chrono::seconds>(t)); }

struct Tally {
  long lost = 0, twice = 0;
};

// Every flow at every second of [from, to].
Tally tally(e2e::Stack& stack, int flows, Wall::time_point from, Wall::time_point to,
            std::map<std::string, int>* lostPerSecond = nullptr) {
  const platformsim::RunLog& runs = stack.platform().runs();
  Tally t;
  t.twice = runs.Repeats();
  for (auto s = std::chrono::ceil<std::chrono::seconds>(from); s <= to; s += 1s) {
    const std::string second = text(s);
    for (int i = 0; i < flows; ++i) {
      if (runs.RunsOf("once", "f" + std::to_string(i), second) > 0) continue;
      ++t.lost;
      if (lostPerSecond) ++(*lostPerSecond)[second];
    }
  }
  return t;
}

bool firingAt(e2e::Stack& stack, Wall::time_point t) {
  return stack.platform().runs().RunsOf("once", "f0", text(t)) > 0;
}

double metric(const std::string& exposition, const std::string& name) {
  const size_t at = exposition.find("\n" + name + " ");
  return at == std::string::npos ? 0 : std::stod(exposition.substr(at + name.size() + 2));
}

std::string scrape(int port) {
  std::string out;
  testing::RunCommand({"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/metrics"}, &out);
  return out;
}

json replicaConfig(e2e::Stack& stack, const Flags& f, int port) {
  json config = stack.ServiceConfig();
  config["App"]["Replicas"] = {{"Enable", true}, {"LeaseSeconds", f.lease}};
  config["App"]["CatchUp"]["Uncertain"] = f.uncertain;
  config["App"]["Pprof"] = {{"Enable", true}, {"Prefix", ""}, {"Host", "127.0.0.1"}, {"Port", port}};
  return config;
}

// The counters that tell where a lost or doubled firing went.
const char* const kWhy[] = {"kestrune_firings_skipped_total",      "kestrune_firings_fenced_total",
                            "kestrune_firings_deduplicated_total", "kestrune_run_starts_failed_total",
                            "kestrune_firings_caught_up_total",    "kestrune_ledger_unavailable_total",
                            "kestrune_firings_uncertain_total"};

std::map<std::string, double> why(int port) {
  const std::string text = scrape(port);
  std::map<std::string, double> counters;
  for (const char* name : kWhy) counters[name] = metric(text, name);
  return counters;
}

struct Kind {
  std::string name;
  int signal = SIGKILL;
  bool redisRestarted = false;  // Redis restarted empty 2 s before the signal
  bool redisStalled = false;    // the signal 300 ms into a 1.5 s stall of Redis
};

void replicas(const Flags& f) {
  const std::vector<Kind> all{{"kill", SIGKILL},        {"term", SIGTERM},        {"stop", SIGSTOP},
                              {"rkill", SIGKILL, true}, {"rterm", SIGTERM, true}, {"freeze", SIGSTOP, false, true}};
  std::vector<Kind> kinds;
  for (int i = 0; i < f.trials; ++i) {
    for (const Kind& k : all) {
      if (("," + f.kinds + ",").find("," + k.name + ",") != std::string::npos) kinds.push_back(k);
    }
  }
  for (size_t trial = 0; trial < kinds.size(); ++trial) {
    const Kind& kind = kinds[trial];
    const int signal = kind.signal;
    // Each failover on a stack of its own: the runs an earlier one left would weigh on this one's counting.
    e2e::Stack stack(seed(f.flows));
    const std::vector<int> ports{testing::FreePort(), testing::FreePort()};
    std::vector<std::unique_ptr<Service>> two;
    for (int port : ports) two.push_back(Service::WithConfig(replicaConfig(stack, f, port)));
    if (!testing::Eventually([&] { return firingAt(stack, Wall::now() - 1s); }, 60s)) {
      throw std::runtime_error("nobody fires");
    }
    std::this_thread::sleep_for(3s);
    std::optional<int> phase;
    if (!f.killAt.empty()) {
      phase = f.killAt[trial % f.killAt.size()];
      const auto second = std::chrono::ceil<std::chrono::seconds>(Wall::now());
      std::this_thread::sleep_until(second + std::chrono::milliseconds(*phase));
    }
    const size_t v = two[0]->ActiveReplica() ? 0 : 1;
    const auto begin = Wall::now() - 2s;
    // The victim's counters end with it: only the survivor's are compared.
    const auto whyBefore = why(ports[1 - v]);
    if (kind.redisRestarted) {
      stack.redis().Stop();
      stack.redis().Start();
      std::this_thread::sleep_for(2s);
    }
    std::thread stall;
    if (kind.redisStalled) {
      stall = std::thread([&] { stack.redis().Cli({"DEBUG", "SLEEP", "1.5"}); });
      std::this_thread::sleep_for(300ms);
    }
    two[v]->process().Signal(signal);
    if (stall.joinable()) stall.join();
    const auto at = Wall::now();
    // Caught up: every second up to the failover's end has run.
    const auto through = at + std::chrono::seconds(f.lease + 1);
    double caughtUp = -1;
    if (testing::Eventually(
            [&] { return Wall::now() > through + 1s && tally(stack, f.flows, begin, through).lost == 0; }, 60s,
            200ms)) {
      caughtUp = std::chrono::duration<double>(Wall::now() - at).count();
    }
    if (signal == SIGSTOP) {
      const auto frozen = std::chrono::seconds(kind.redisStalled ? f.freeze : f.lease + 2);
      std::this_thread::sleep_for(frozen - (Wall::now() - at));
      two[v]->process().Signal(SIGCONT);
    }
    std::this_thread::sleep_for(4s);
    std::map<std::string, int> lostPerSecond;
    Tally t = tally(stack, f.flows, begin, Wall::now() - 2s, &lostPerSecond);
    const std::string name = std::string(kind.redisRestarted ? "Redis emptied, " : "") +
                             (kind.redisStalled   ? fmt::format("frozen {} s in a Redis stall", f.freeze)
                              : signal == SIGKILL ? "kill -9"
                              : signal == SIGTERM ? "SIGTERM"
                                                  : "SIGSTOP past the lease");
    const double uncertain =
        why(ports[1 - v]).at("kestrune_firings_uncertain_total") - whyBefore.at("kestrune_firings_uncertain_total");
    fmt::print("{:<22} {} flows, lease {} s{}: lost {}, twice {}, in doubt {} ({})", name, f.flows, f.lease,
               phase ? fmt::format(", {} ms after a due second", *phase) : "", t.lost, t.twice, uncertain, f.uncertain);
    if (signal != SIGSTOP) fmt::print(", every missed second run {:.1f} s after", caughtUp);
    fmt::print("\n");
    if (f.verbose) {
      for (const auto& [second, n] : lostPerSecond)
        fmt::print("  lost at {}: {} (signal at {})\n", second, n, text(at));
      const auto whyAfter = why(ports[1 - v]);
      fmt::print("  the survivor:");
      for (const char* counter : kWhy) fmt::print(" {} +{}", counter + 9, whyAfter.at(counter) - whyBefore.at(counter));
      fmt::print("\n");
    }
    // A survivor that stopped firing altogether is held for a debugger to look at.
    if (std::getenv("ONCE_BENCH_HOLD") &&
        !testing::Eventually([&] { return firingAt(stack, Wall::now() - 1s); }, 10s)) {
      fmt::print("held: survivor pid {}\n", two[1 - v]->process().pid());
      std::fflush(stdout);
      std::this_thread::sleep_for(600s);
    }
    two[v]->process().Signal(SIGCONT);  // a stopped process ends only once it runs
    std::fflush(stdout);
  }
}

void restart(const Flags& f, int window) {
  e2e::Stack stack(seed(f.flows));
  json config = stack.ServiceConfig();
  config["App"]["CatchUp"] = {{"WindowSeconds", window}};
  auto lone = Service::WithConfig(config);
  if (!testing::Eventually([&] { return firingAt(stack, Wall::now() - 1s); }, 60s))
    throw std::runtime_error("no firing");
  std::this_thread::sleep_for(3s);
  const auto begin = Wall::now() - 2s;
  lone->process().Signal(SIGKILL);
  lone->WaitForExit(10s);
  const auto down = Wall::now();
  std::this_thread::sleep_for(std::chrono::seconds(f.down));
  lone = Service::WithConfig(config);
  const auto up = Wall::now();
  // Caught up: every second up to the restart has run (or 60 s have passed).
  double caughtUp = -1;
  if (testing::Eventually([&] { return tally(stack, f.flows, begin, up).lost == 0; }, 60s, 100ms)) {
    caughtUp = std::chrono::duration<double>(Wall::now() - up).count();
  }
  std::this_thread::sleep_for(4s);
  const Tally t = tally(stack, f.flows, begin, Wall::now() - 2s);
  fmt::print("lone process down {:.1f} s (kill -9), window {} s, {} flows: lost {} ({:.1f} s per flow), twice {}",
             std::chrono::duration<double>(up - down).count(), window, f.flows, t.lost,
             static_cast<double>(t.lost) / f.flows, t.twice);
  if (window > 0) fmt::print(", every missed second run {:.1f} s after the start", caughtUp);
  fmt::print("\n");
  lone->process().Signal(SIGTERM);
  lone->WaitForExit(30s);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void cost(const Flags& f, int flows, bool ledger) {
  e2e::Stack stack(seed(flows));
  json config = stack.ServiceConfig();
  config["App"]["CatchUp"] = {{"Ledger", ledger}};
  const int port = testing::FreePort();
  config["App"]["Pprof"] = {{"Enable", true}, {"Prefix", ""}, {"Host", "127.0.0.1"}, {"Port", port}};
  auto lone = Service::WithConfig(config);
  // Late by more than a second at 10,000 flows: f0 of three seconds ago tells it fires.
  if (!testing::Eventually([&] { return firingAt(stack, Wall::now() - 3s); }, 300s, 500ms))
    throw std::runtime_error("no firing");
  std::this_thread::sleep_for(5s);  // the threads started, the lists cached
  const auto from = std::chrono::ceil<std::chrono::seconds>(Wall::now());
  const std::string before = scrape(port);
  std::this_thread::sleep_for(std::chrono::seconds(f.seconds));
  const auto to = std::chrono::floor<std::chrono::seconds>(Wall::now()) - 2s;
  const std::string after = scrape(port);
  std::vector<double> late;
  for (const auto& run : stack.platform().Runs()) {
    auto due = timex::ConvertStringToTime(run.time);
    if (!due || *due < from || *due > to) continue;
    late.push_back(std::chrono::duration<double, std::milli>(run.received - *due).count());
  }
  const double trips =
      metric(after, "kestrune_ledger_round_trips_total") - metric(before, "kestrune_ledger_round_trips_total");
  const double seconds = std::chrono::duration<double>(to - from).count() + 1;
  fmt::print("{:>6} every-second flows, ledger {:<3}: lateness p50 {:.1f} ms, p99 {:.1f} ms ({} runs)", flows,
             ledger ? "on" : "off", percentile(late, 0.5), percentile(late, 0.99), late.size());
  if (ledger) fmt::print(", {:.1f} Redis round trips per due second", trips / seconds);
  fmt::print("\n");
  lone->process().Signal(SIGTERM);
  lone->WaitForExit(30s);
}
}  // namespace
}  // namespace kestrune::oncebench

int main(int argc, char** argv) {
  using namespace kestrune::oncebench;
  Flags f;
  std::string phases = "replicas,restart,cost";
  CLI::App app{"every due firing once: failovers, restarts and the ledger's cost"};
  app.add_option("--flows", f.flows, "every-second flows of the failover and restart phases")
      ->check(CLI::PositiveNumber);
  app.add_option("--lease", f.lease, "App.Replicas.LeaseSeconds")->check(CLI::Range(2, 60));
  app.add_option("--down", f.down, "seconds the lone process is down")->check(CLI::PositiveNumber);
  app.add_option("--costs", f.costs, "flow counts of the cost phase")->delimiter(',');
  app.add_option("--seconds", f.seconds, "length of each cost measurement")->check(CLI::PositiveNumber);
  app.add_option("--trials", f.trials, "failovers of each kind")->check(CLI::PositiveNumber);
  app.add_option("--kinds", f.kinds, "kill, term, stop, rkill, rterm, freeze (comma separated)");
  app.add_option("--freeze", f.freeze, "seconds the freeze kind holds the active replica stopped")
      ->check(CLI::PositiveNumber);
  app.add_option("--uncertain", f.uncertain, "App.CatchUp.Uncertain")->check(CLI::IsMember({"skip", "refire"}));
  app.add_option("--kill-at", f.killAt, "ms after a due second each failover's signal is sent at, in turn")
      ->delimiter(',');
  app.add_flag("--verbose", f.verbose, "where the lost seconds fell and the survivor's counters");
  app.add_option("--phases", phases, "replicas, restart, cost (comma separated)");
  CLI11_PARSE(app, argc, argv);
  try {
    if (phases.find("replicas") != std::string::npos) replicas(f);
    if (phases.find("restart") != std::string::npos) {
      restart(f, 60);
      restart(f, 0);
    }
    if (phases.find("cost") != std::string::npos) {
      for (int flows : f.costs) {
        cost(f, flows, false);
        cost(f, flows, true);
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "once_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
