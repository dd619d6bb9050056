// Firing lateness of N schedule entries (every second, or spread over the
// seconds of a minute) with the diagnostic listener idle, then scraped every
// second (/metrics and /schedules, as a Prometheus server and an operator's
// dashboard would: the first page, or every page). The entries' jobs only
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

// The address of the next page from a reply's Link header, or "".
std::string nextPage(const httplib::Result& r) {
  const std::string link = r->get_header_value("Link");
  const size_t open = link.find('<'), close = link.find('>');
  if (open == std::string::npos || close == std::string::npos || link.find("rel=\"next\"") == std::string::npos)
    return "";
  return link.substr(open + 1, close - open - 1);
}

// One scrape: /metrics, then /schedules, its first page or every page; the pages read, 0 on a failure.
size_t scrapeOnce(httplib::Client& c, bool all_pages) {
  auto m = c.Get("/metrics");
  if (!m || m->status != 200) return 0;
  size_t pages = 0;
  for (std::string page = "/schedules"; !page.empty();) {
    auto s = c.Get(page.c_str());
    if (!s || s->status != 200 || s->body.size() < 100) return 0;
    ++pages;
    page = all_pages ? nextPage(s) : "";
  }
  return pages;
}

int run(int entries, int seconds, bool spread, bool all_pages) {
  base::Executor& executor = base::ProcessExecutor();
  auto cron = std::make_shared<cron::Scheduler>(cron::ExecutorSpawnAll(executor));
  auto book = std::make_shared<flow::ScheduleBook>();
  Samples late;
  for (int i = 0; i < entries; ++i) {
    auto entry = std::make_shared<flow::ScheduleEntry>();
    entry->project_id = fmt::format("p{}", i % 100);
    entry->id = fmt::format("f{}", i);
    entry->name = fmt::format("flow {}", i);
    entry->cron.cron = spread ? fmt::format("{} * * * * ?", i % 60) : "* * * * * ?";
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

  fmt::print("{} entries firing {}, {} s per phase, scraping {} of /schedules\n", entries,
             spread ? "once a minute, spread over its seconds" : "every second", seconds,
             all_pages ? "every page" : "the first page");
  fmt::print("{:<22} {:>8} {:>8} {:>8} {:>9} {:>16} {:>6} {:>14}\n", "phase", "p50 ms", "p99 ms", "max ms", "firings",
             "scrape ms (max)", "pages", "lock wait ms");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first, partial second
  late.Take();
  for (bool scraped : {false, true, false, true}) {
    std::atomic<bool> stop{false};
    Samples scrape;
    size_t pages = 0;
    std::thread scraper;
    if (scraped) {
      scraper = std::thread([&] {
        httplib::Client c("127.0.0.1", listener->Port());
        c.set_read_timeout(60, 0);
        while (!stop) {
          const auto began = std::chrono::steady_clock::now();
          pages = scrapeOnce(c, all_pages);
          if (pages == 0) std::fprintf(stderr, "scrape failed\n");
          scrape.Add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
          std::this_thread::sleep_until(began + std::chrono::seconds(1));
        }
      });
    }
    // What the firings wait for the scheduler's lock at worst: a lookup under it every millisecond.
    double lock_wait = 0;
    std::thread prober([&] {
      while (!stop) {
        const auto began = std::chrono::steady_clock::now();
        [[maybe_unused]] const auto next = cron->NextTime(1);
        lock_wait = std::max(
            lock_wait, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    prober.join();
    if (scraper.joinable()) scraper.join();
    const auto [p50, p99, max, n] = late.Take();
    const auto [s50, s99, smax, sn] = scrape.Take();
    fmt::print("{:<22} {:>8.2f} {:>8.2f} {:>8.2f} {:>9} {:>16} {:>6} {:>14.2f}\n",
               scraped ? "scraped every second" : "not scraped", p50, p99, max, n,
               scraped ? fmt::format("{:.1f} ({:.1f})", s50, smax) : "-", scraped ? pages : 0, lock_wait);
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
  bool spread = false, all_pages = false;
  app.add_option("--entries", entries, "schedule entries");
  app.add_option("--seconds", seconds, "length of each phase");
  app.add_flag("--spread", spread, "each entry fires once a minute, at second (its number mod 60), not every second");
  app.add_flag("--all-pages", all_pages, "each scrape reads every page of /schedules, not only the first");
  CLI11_PARSE(app, argc, argv);
  return kestrune::run(entries, seconds, spread, all_pages);
}
