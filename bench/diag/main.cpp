// Firing lateness of N every-second schedule entries with the diagnostic
// listener idle, then scraped every second (/metrics and /schedules, as a
// Prometheus server and an operator's dashboard would). The entries' jobs only
// record how late they began: what is measured is what the listener's work
// takes from the scheduler and its threads, on the process executor.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "src/base/executor.h"
#include "src/cron/cron.h"
#include "src/diag/listener.h"

namespace kestrune {
namespace {
using Clock = std::chrono::system_clock;

class Samples {
 public:
  void Add(double ms) {
    std::lock_guard lock(mu_);
    v_.push_back(ms);
  }
  // p50, p99, max and count of what was added since the last Take.
  std::tuple<double, double, double, size_t> Take() {
    std::vector<double> v;
    {
      std::lock_guard lock(mu_);
      v.swap(v_);
    }
    if (v.empty()) return {0, 0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; };
    return {at(0.5), at(0.99), v.back(), v.size()};
  }

 private:
  std::mutex mu_;
  std::vector<double> v_;
};

int run(int entries, int seconds) {
  base::Executor& executor = base::ProcessExecutor();
  auto cron = std::make_shared<cron::Scheduler>(cron::ExecutorSpawnAll(executor));
  auto book = std::make_shared<flow::ScheduleBook>();
  Samples late;
  for (int i = 0; i < entries; ++i) {
    auto entry = std::make_shared<flow::ScheduleEntry>();
    entry->project_id = fmt::format("p{}", i % 100);
    entry->id = fmt::format("f{}", i);
    entry->name = fmt::format("flow {}", i);
    entry->cron.cron = "* * * * * ?";
    auto id = cron->AddFunc(entry->cron.cron, [&late, last = entry->last](cron::Seconds due) {
      late.Add(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      last->Set(due, flow::FiringOutcome::kStarted);
    });
    if (!id) return 1;
    book->Add(*id, entry);
  }
  diag::ListenerOptions o;
  o.host = "127.0.0.1";
  o.sources.cron = cron;
  o.sources.book = book;
  auto listener = diag::Listener::Start(o);
  if (listener->Port() == 0) return 1;
  cron->Start();

  fmt::print("{} entries firing every second, {} s per phase\n", entries, seconds);
  fmt::print("{:<34} {:>9} {:>9} {:>9} {:>9} {:>16}\n", "phase", "p50 ms", "p99 ms", "max ms", "firings",
             "scrape ms (max)");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first, partial second
  late.Take();
  for (bool scraped : {false, true, false, true}) {
    std::atomic<bool> stop{false};
    Samples scrape;
    std::thread scraper;
    if (scraped) {
      scraper = std::thread([&] {
        httplib::Client c("127.0.0.1", listener->Port());
        while (!stop) {
          const auto began = std::chrono::steady_clock::now();
          auto m = c.Get("/metrics");
          auto s = c.Get("/schedules");
          if (!m || !s || s->body.size() < 100) std::fprintf(stderr, "scrape failed\n");
          scrape.Add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
          std::this_thread::sleep_until(began + std::chrono::seconds(1));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    if (scraper.joinable()) scraper.join();
    const auto [p50, p99, max, n] = late.Take();
    const auto [s50, s99, smax, sn] = scrape.Take();
    fmt::print("{:<34} {:>9.2f} {:>9.2f} {:>9.2f} {:>9} {:>16}\n", scraped ? "scraped every second" : "not scraped",
               p50, p99, max, n, scraped ? fmt::format("{:.1f} ({:.1f})", s50, smax) : "-");
  }
  listener->Stop();
  cron->Stop();
  return 0;
}
}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  CLI::App app{"Firing lateness with the diagnostic listener scraped or not"};
  int entries = 1000, seconds = 30;
  app.add_option("--entries", entries, "every-second schedule entries");
  app.add_option("--seconds", seconds, "length of each phase");
  CLI11_PARSE(app, argc, argv);
  return kestrune::run(entries, seconds);
}
