// Firings against a slow flow engine, measured with the real program over
// loopback (etcd, redis-server, mosquitto, the simulated platform in this
// process, its engine answering each run after `--delay`): the program's peak
// threads, firing lateness (the program's own histogram, and the due second to
// the platform's receipt), runs lost and run twice (counted per flow and due
// second at the platform), and the program's CPU per started run.
//
// The program logs at info level, as configs/config.yaml sets it (`--log-level 5`:
// debug, a few lines per firing, as the end-to-end tests run it). KESTRUNE_BIN
// names another build of the program to measure.
//
//   build/bench/firing/firing_bench [--flows 5000] [--delay 200] [--seconds 20] [--ledger on|off] [--log-level 4]
#include <fmt/format.h>
#include <unistd.h>

#include <httplib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "src/util/timex/time.h"
#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace kestrune::firingbench {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

struct Flags {
  int flows = 5000, delay = 200, seconds = 20, logLevel = 4;
  std::string ledger = "on";
};

json seed(int flows) {
  json many = json::array();
  for (int i = 0; i < flows; ++i) many.push_back(e2e::EverySecondFlow("f" + std::to_string(i)));
  return {{"projects", {{{"id", "fire"}, {"name", "触发"}}}}, {"data", {{"fire", {{"flow", many}}}}}};
}

std::string text(Wall::time_point t) { return timex::FormatLocal(std::chrono::floor<std::chrono::seconds>(t)); }

// In this process: a fork of it (curl) would copy its page tables, a gigabyte of
// runs recorded, and stall the simulated platform meanwhile.
std::string scrape(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  auto r = c.Get("/metrics");
  return r && r->status == 200 ? r->body : "";
}

// The value of the first sample line that starts with `series` (name and labels).
double sample(const std::string& exposition, const std::string& series) {
  const size_t at = exposition.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(exposition.substr(at + series.size() + 2));
}

// Threads of a process, from /proc.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// User and system CPU seconds of a process, from /proc.
double cpuOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void run(const Flags& f) {
  e2e::Stack stack(seed(f.flows));
  for (int i = 0; i < f.flows; ++i) {
    stack.platform().DelayRunAnswers("f" + std::to_string(i), std::chrono::milliseconds(f.delay));
  }
  json config = stack.ServiceConfig();
  config["App"]["CatchUp"] = {{"Ledger", f.ledger == "on"}};
  config["App"]["Log"]["Level"] = f.logLevel;
  const int port = testing::FreePort();
  config["App"]["Pprof"] = {{"Enable", true}, {"Prefix", ""}, {"Host", "127.0.0.1"}, {"Port", port}};
  auto service = e2e::Service::WithConfig(config);
  const pid_t pid = service->process().pid();
  if (!testing::Eventually([&] { return stack.platform().runs().RunsOf("fire", "f0", text(Wall::now() - 3s)) > 0; },
                           300s, 500ms)) {
    throw std::runtime_error("no firing");
  }
  std::this_thread::sleep_for(5s);  // the threads started, the lists cached

  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), threadsOf(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto from = std::chrono::ceil<std::chrono::seconds>(Wall::now());
  std::this_thread::sleep_until(from);
  const std::string before = scrape(port);
  const double cpu0 = cpuOf(pid);
  std::this_thread::sleep_for(std::chrono::seconds(f.seconds));
  const double cpu1 = cpuOf(pid);
  const std::string after = scrape(port);
  sampling = false;
  sampler.join();
  // Runs of the last seconds may still be on their way: counted from a second that all had time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(f.delay) + 3s);
  const auto to = from + std::chrono::seconds(f.seconds - 2);

  const platformsim::RunLog& runs = stack.platform().runs();
  long lost = 0;
  for (auto s = from; s <= to; s += 1s) {
    const std::string second = text(s);
    for (int i = 0; i < f.flows; ++i) lost += runs.RunsOf("fire", "f" + std::to_string(i), second) == 0;
  }
  std::vector<double> late;
  for (const auto& r : stack.platform().Runs()) {
    auto due = timex::ConvertStringToTime(r.time);
    if (due && *due >= from && *due <= to) {
      late.push_back(std::chrono::duration<double, std::milli>(r.received - *due).count());
    }
  }
  const auto delta = [&](const std::string& series) { return sample(after, series) - sample(before, series); };
  const double started = delta("kestrune_firings_started_total");
  const double observed = delta("kestrune_firing_lateness_seconds_count");
  // The program's lateness by its histogram's bounds: the share of firings within each.
  std::string shares;
  for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1"}) {
    const double within = delta(fmt::format("kestrune_firing_lateness_seconds_bucket{{le=\"{}\"}}", le));
    shares += fmt::format(" {:.1f}% ≤{}s", 100 * within / std::max(observed, 1.0), le);
  }
  fmt::print("{} every-second flows, engine answers after {} ms, ledger {}, log level {}, {} s:\n", f.flows, f.delay,
             f.ledger, f.logLevel, f.seconds);
  fmt::print("  peak threads of the program     {}\n", peak.load());
  fmt::print("  lateness, program's histogram  {} ({} firings)\n", shares, observed);
  fmt::print("  lateness, due to platform       p50 {:.1f} ms, p99 {:.1f} ms ({} runs)\n", percentile(late, 0.5),
             percentile(late, 0.99), late.size());
  fmt::print("  runs lost {}, run twice {}\n", lost, runs.Repeats());
  fmt::print("  CPU per started run             {:.1f} us ({:.2f} CPU s for {} runs)\n",
             1e6 * (cpu1 - cpu0) / std::max(started, 1.0), cpu1 - cpu0, started);
  fmt::print("  skipped {}, failed {}\n", delta("kestrune_firings_skipped_total"),
             delta("kestrune_run_starts_failed_total"));
  service->process().Signal(SIGTERM);
  service->WaitForExit(30s);
}
}  // namespace
}  // namespace kestrune::firingbench

int main(int argc, char** argv) {
  using namespace kestrune::firingbench;
  Flags f;
  CLI::App app{"schedule firings against a slow flow engine: threads, lateness, CPU, runs lost or doubled"};
  app.add_option("--flows", f.flows, "every-second flows")->check(CLI::PositiveNumber);
  app.add_option("--delay", f.delay, "the engine's answer delay in ms")->check(CLI::NonNegativeNumber);
  app.add_option("--seconds", f.seconds, "length of the measurement")->check(CLI::Range(5, 3600));
  app.add_option("--ledger", f.ledger, "the firing ledger")->check(CLI::IsMember({"on", "off"}));
  app.add_option("--log-level", f.logLevel, "the program's log level")->check(CLI::Range(0, 6));
  CLI11_PARSE(app, argc, argv);
  run(f);
  return 0;
}
