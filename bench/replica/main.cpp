// Replicas of the real program over loopback (etcd, redis-server, mosquitto,
// the simulated platform in this process):
//  - failover: two replicas, the active one killed (kill -9) `rounds` times;
//    the time from the kill to the first run the new active replica starts,
//    the seconds lost meanwhile, and runs started twice (must be none);
//  - the CPU one firing costs: a lone process firing `flows` every-second flows.
//
//   build/bench/replica/replica_bench [--rounds 5] [--lease 5] [--flows 1000] [--seconds 20]
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>

#include <fstream>
#include <sstream>
#include <thread>

#include "src/util/timex/time.h"
#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"

namespace kestrune::replicabench {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using e2e::Service;

// An option left off the command line keeps the default given here; lease and seconds are both in
// seconds.
struct Flags {
  int rounds = 5, lease = 5, flows = 1000, seconds = 20;
};

// Both phases share this shape: flows r0 to r4 in project rep, and `busy` flows in project busy.
// With busy = 0 the second project still exists, holding an empty array rather than null.
json seed(int busy) {
  json flows = json::array(), many = json::array();
  for (int i = 0; i < 5; ++i) flows.push_back(e2e::EverySecondFlow("r" + std::to_string(i)));
  for (int i = 0; i < busy; ++i) many.push_back(e2e::EverySecondFlow("b" + std::to_string(i)));
  return {{"projects", {{{"id", "rep"}, {"name", "副本"}}, {{"id", "busy"}, {"name", "忙"}}}},
          {"data", {{"rep", {{"flow", flows}}}, {"busy", {{"flow", many}}}}}};
}

// The newest second in which r0 ran, or an empty string before its first run. The maximum is taken
// on the text, so the time format has to sort in time order; failover relies on the same when it
// compares the result with the formatted kill time.
std::string lastSecond(e2e::Stack& stack) {
  std::string last;
  for (const auto& [key, n] : stack.RunsPerSecond("rep")) {
    if (key.first == "r0") last = std::max(last, key.second);
  }
  return last;
}

// Sorts its own copy. The index is cut down, not rounded: for 4 values p = 0.5 gives 1.5, hence
// the second smallest. p = 0 and p = 1 give the minimum and maximum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void failover(e2e::Stack& stack, const Flags& f) {
  json config = stack.ServiceConfig();
  config["App"]["Replicas"] = {{"Enable", true}, {"LeaseSeconds", f.lease}};
  // Only the replicas fire the "rep" flows; the busy project is for the CPU phase.
  std::vector<std::unique_ptr<Service>> replicas;
  for (int i = 0; i < 2; ++i) replicas.push_back(Service::WithConfig(config));
  std::vector<double> took, lost;
  for (int round = 0; round < f.rounds; ++round) {
    if (!testing::Eventually([&] { return replicas[0]->ActiveReplica() || replicas[1]->ActiveReplica(); }, 30s)) {
      throw std::runtime_error("no replica became active");
    }
    std::this_thread::sleep_for(3s);  // the standby settled, the active firing
    // Either slot may hold the active replica. This refers to the slot itself, so the assignment
    // that ends the round puts the new process in the victim's place and the next round again has
    // two.
    auto& victim = replicas[0]->ActiveReplica() ? replicas[0] : replicas[1];
    const std::string before = lastSecond(stack);
    victim->process().Signal(SIGKILL);
    // The steady clock measures the duration; the wall clock is needed as well because runs are
    // recorded by local time.
    const auto killed = Steady::now();
    const auto killedWall = std::chrono::system_clock::now();
    // Strictly later than the kill: a run the victim still started in that same second must not
    // pass for the takeover. The short poll interval adds little to the measured time.
    if (!testing::Eventually([&] { return lastSecond(stack) > timex::FormatLocal(killedWall); }, 60s, 5ms)) {
      throw std::runtime_error("no run after the kill");
    }
    took.push_back(std::chrono::duration<double>(Steady::now() - killed).count());
    // Whole seconds between the last run before the kill and the first after it.
    const auto a = timex::ConvertStringToTime(before), b = timex::ConvertStringToTime(lastSecond(stack));
    // Neighbouring seconds mean nothing was lost, hence the 1: a last run at 10:00:03 and the next
    // at 10:00:09 leave 5 empty seconds. A time that does not parse adds no sample.
    if (a && b) lost.push_back(std::chrono::duration<double>(*b - *a).count() - 1);
    victim->process().Wait(5s);
    victim = Service::WithConfig(config);
  }
  int twice = 0;
  // Covers all rounds and all five flows. Runs beyond the first for one flow and second are
  // duplicates, so n = 3 adds 2.
  for (const auto& [key, n] : stack.RunsPerSecond("rep")) twice += n > 1 ? n - 1 : 0;
  fmt::print("failover after kill -9, lease {} s, {} rounds: median {:.2f} s, min {:.2f} s, max {:.2f} s\n", f.lease,
             f.rounds, percentile(took, 0.5), percentile(took, 0), percentile(took, 1));
  fmt::print("seconds lost per failover (every flow): median {:.0f}, max {:.0f}; runs started twice: {}\n",
             percentile(lost, 0.5), percentile(lost, 1), twice);
}

// User plus system time of the whole process since it started, so a caller needs the difference of
// two readings.
double cpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or a closing one, so
  // fields are counted from the last. Field 3 begins two characters on, which is why the loop
  // starts at 3.
  const size_t close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The service runs as a separate process, so its CPU time leaves out the simulated platform that
// answers it here.
void firingCost(e2e::Stack& stack, const Flags& f) {
  auto lone = Service::WithConfig(stack.ServiceConfig());
  const auto busyRuns = [&] {
    size_t n = 0;
    for (const auto& run : stack.platform().Runs()) n += run.project == "busy";
    return n;
  };
  // Keeps the start-up work out of the measurement. The threshold is a total, 3000 runs for 1000
  // flows, not three runs of each flow.
  if (!testing::Eventually([&] { return busyRuns() >= static_cast<size_t>(f.flows) * 3; }, 60s)) {
    throw std::runtime_error("the busy flows do not fire");
  }
  const size_t runs0 = busyRuns();
  const double cpu0 = cpuSeconds(lone->process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(f.seconds));
  const double cpu = cpuSeconds(lone->process().pid()) - cpu0;
  const size_t started = busyRuns() - runs0;
  // 2 CPU seconds over 20000 runs print as 100 us; without any runs the figure is 0 instead of a
  // division by zero.
  fmt::print("one process, {} every-second flows, {} s: {} runs, {:.2f} CPU s, {:.0f} us CPU per run start\n", f.flows,
             f.seconds, started, cpu, started ? cpu * 1e6 / static_cast<double>(started) : 0.0);
}
}  // namespace
}  // namespace kestrune::replicabench

int main(int argc, char** argv) {
  using namespace kestrune::replicabench;
  Flags f;
  CLI::App app{"replicas: failover after kill -9, and the CPU of one firing"};
  app.add_option("--rounds", f.rounds, "kills of the active replica")->check(CLI::PositiveNumber);
  app.add_option("--lease", f.lease, "App.Replicas.LeaseSeconds")->check(CLI::Range(2, 60));
  app.add_option("--flows", f.flows, "every-second flows of the CPU phase")->check(CLI::PositiveNumber);
  app.add_option("--seconds", f.seconds, "length of the CPU phase")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  try {
    {
      // The inner block destroys this stack before the next one is built, so the CPU phase starts
      // with no replicas or runs left over.
      kestrune::e2e::Stack stack(seed(0));
      failover(stack, f);
    }
    kestrune::e2e::Stack busy(seed(f.flows));
    firingCost(busy, f);
  } catch (const std::exception& e) {
    fmt::print(stderr, "replica_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
