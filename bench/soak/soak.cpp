// Soak of the kestrune program: P projects with one every-second flow each,
// and E change/add events a minute spread over them, for M minutes, against
// real etcd, redis-server, mosquitto and the simulated platform.
//
// Prints the program's threads and RSS every minute, then:
// - runs per flow per scheduled second at the platform (lost: none in a
//   second; doubled: more than one), counted from the moment every flow ran;
// - the RSS slope after warm-up (least squares over the samples);
// - event-to-registration: from publishing an "add" to the program's log line
//   that registers the added flow (its next firing time); from publishing a
//   "change" to the next line of a rebuild that read the project's
//   every-second flow (a rebuild already running may answer a change, so that
//   figure is a lower bound).
// On lost or doubled firings the first of them are listed and the program's
// log is kept (soak-kestrune.log in the working folder).
//
//   build/bench/soak/soak [--minutes 30] [--projects 1000] [--events 10000] [--warmup 5]
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "src/base/executor.h"
#include "src/mq/mq.h"
#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"

namespace {
using namespace kestrune;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Args {
  int minutes = 30;
  int projects = 1000;
  int events = 10000;  // a minute
  int warmup = 5;      // minutes left out of the RSS slope
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::stoi(argv[i + 1]);
    if (flag == "--minutes")
      a.minutes = value;
    else if (flag == "--projects")
      a.projects = value;
    else if (flag == "--events")
      a.events = value;
    else if (flag == "--warmup")
      a.warmup = value;
    else
      throw std::runtime_error("unknown flag " + flag);
  }
  return a;
}

std::string project(int i) { return fmt::format("s{}", i); }
std::string tick(const std::string& p) { return p + "-tick"; }

// Wall seconds of a "YYYY-MM-DD HH:MM:SS" local time; -1 when it is not one.
int64_t wallSeconds(const std::string& text) {
  std::tm tm{};
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
             &tm.tm_sec) != 6) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

std::string between(const std::string& line, std::string_view from, std::string_view to) {
  const size_t a = line.find(from);
  if (a == std::string::npos) return "";
  const size_t b = line.find(to, a + from.size());
  return b == std::string::npos ? "" : line.substr(a + from.size(), b - a - from.size());
}

// Runs per every-second flow per wall second, from the simulator's run lines.
class RunCounter {
 public:
  RunCounter(int64_t origin, size_t seconds) : origin_(origin), seconds_(seconds) {}

  void Line(const std::string& line) {
    std::string flow = between(line, ", flow ", ", time ");
    if (const size_t named = flow.find(" ("); named != std::string::npos) flow.resize(named);
    if (!flow.ends_with("-tick")) return;
    const int64_t at = wallSeconds(between(line, ", time ", ", interval "));
    if (at < origin_ || at >= origin_ + static_cast<int64_t>(seconds_)) return;
    std::lock_guard lock(mu_);
    auto& counts = counts_[flow];
    if (counts.empty()) counts.resize(seconds_);
    uint8_t& n = counts[static_cast<size_t>(at - origin_)];
    if (n < 255) ++n;
  }
  // The first second from which every one of `flows` flows has run.
  int64_t AllRunningFrom(size_t flows) const {
    std::lock_guard lock(mu_);
    if (counts_.size() < flows) return -1;
    size_t latest = 0;
    for (const auto& [flow, counts] : counts_) {
      auto first = std::find_if(counts.begin(), counts.end(), [](uint8_t n) { return n > 0; });
      if (first == counts.end()) return -1;
      latest = std::max(latest, static_cast<size_t>(first - counts.begin()));
    }
    return origin_ + static_cast<int64_t>(latest);
  }
  struct Tally {
    size_t flows = 0, seconds = 0, lost = 0, doubled = 0, runs = 0;
    std::vector<std::string> examples;                            // the first lost or doubled: flow, wall second, runs
    std::map<int64_t, std::pair<size_t, size_t>> faulty_seconds;  // wall second: lost, doubled
  };
  Tally Count(int64_t from, int64_t to) const {
    std::lock_guard lock(mu_);
    Tally t;
    t.flows = counts_.size();
    for (const auto& [flow, counts] : counts_) {
      for (int64_t s = from; s < to; ++s) {
        const uint8_t n = counts[static_cast<size_t>(s - origin_)];
        ++t.seconds;
        t.runs += n;
        t.lost += n == 0;
        t.doubled += n > 1;
        if (n == 1) continue;
        auto& [lost, doubled] = t.faulty_seconds[s];
        lost += n == 0;
        doubled += n > 1;
        if (t.examples.size() < 5) t.examples.push_back(fmt::format("{} at {}: {} runs", flow, s, n));
      }
    }
    return t;
  }

 private:
  const int64_t origin_;
  const size_t seconds_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<uint8_t>> counts_;
};

// Publish times of events not yet answered by a registration line.
class Latencies {
 public:
  void Added(const std::string& flow, Clock::time_point at) {
    std::lock_guard lock(mu_);
    adds_[flow] = at;
  }
  void Changed(const std::string& project, Clock::time_point at) {
    std::lock_guard lock(mu_);
    changes_.try_emplace(project, at);  // the oldest change not yet answered
  }
  void Registered(const std::string& project, const std::string& flow, Clock::time_point at) {
    std::lock_guard lock(mu_);
    if (auto it = adds_.find(flow); it != adds_.end()) {
      add_ms_.push_back(ms(at - it->second));
      adds_.erase(it);
    }
    if (flow == tick(project)) {
      if (auto it = changes_.find(project); it != changes_.end()) {
        change_ms_.push_back(ms(at - it->second));
        changes_.erase(it);
      }
    }
  }
  void Report() {
    std::lock_guard lock(mu_);
    print("add", add_ms_, adds_.size());
    print("change", change_ms_, changes_.size());
  }

 private:
  static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
  static void print(const char* kind, std::vector<double>& v, size_t unanswered) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
    std::printf("event-to-registration %-6s n=%zu p50=%.1f ms p90=%.1f ms p99=%.1f ms max=%.1f ms unanswered=%zu\n",
                kind, v.size(), at(0.5), at(0.9), at(0.99), v.empty() ? 0.0 : v.back(), unanswered);
  }
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> adds_, changes_;
  std::vector<double> add_ms_, change_ms_;
};

// Reads the program's log as it grows and hands each registration line on.
class LogTail {
 public:
  LogTail(std::string path, Latencies& latencies) : path_(std::move(path)), latencies_(latencies) {}
  void Poll() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto now = Clock::now();
    offset_ += chunk.size();
    pending_ += chunk;
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = pending_.substr(start, end - start);
      // An added flow's entry logs its next firing; a rebuild logs each flow it read.
      const char* marker = line.find(" 下次执行时间") != std::string::npos ? " 下次执行时间"
                           : line.find(" 理后表达式") != std::string::npos ? " 理后表达式"
                                                                           : nullptr;
      if (marker == nullptr) continue;
      latencies_.Registered(between(line, "项目 ", " 流程 "), between(line, " 流程 ", marker), now);
    }
    pending_.erase(0, start);
  }
  size_t bytes() const { return offset_; }

 private:
  const std::string path_;
  Latencies& latencies_;
  size_t offset_ = 0;
  std::string pending_;
};

struct Sample {
  double minute;
  long threads;
  double rss_mb;
};

Sample sample(pid_t pid, Clock::time_point start) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Sample s{std::chrono::duration<double>(Clock::now() - start).count() / 60, 0, 0};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) s.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) s.rss_mb = std::stod(line.substr(6)) / 1024;
  }
  return s;
}

// Least-squares slope of RSS over time, MB an hour.
double slopePerHour(const std::vector<Sample>& samples, double from_minute) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    if (s.minute < from_minute) continue;
    n += 1;
    sx += s.minute;
    sy += s.rss_mb;
    sxx += s.minute * s.minute;
    sxy += s.minute * s.rss_mb;
  }
  if (n < 2) return 0;
  return (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60;
}

json seed(int projects) {
  json seed = {{"projects", json::array()}, {"data", json::object()}};
  for (int i = 0; i < projects; ++i) {
    const std::string p = project(i);
    seed["projects"].push_back({{"id", p}, {"name", p}, {"status", true}});
    seed["data"][p] = {{"flow", json::array({e2e::EverySecondFlow(tick(p))})}};
  }
  return seed;
}

json addedFlow(const std::string& id) {
  json flow = e2e::EverySecondFlow(id);
  flow["settings"] = {{"cronExpression", "0 0 0 1 1 ?"}};  // registered, never due during the soak
  return flow;
}
}  // namespace

int main(int argc, char** argv) try {
  const Args args = parse(argc, argv);
  const int64_t origin = std::time(nullptr);
  const size_t span = static_cast<size_t>(args.minutes + 10) * 60;
  RunCounter runs(origin, span);
  e2e::Stack stack(seed(args.projects), e2e::Broker::kMQTT,
                   {.print_run = [&runs](const std::string& line) { runs.Line(line); }, .max_kept = 1000});

  config::MQSection mq;
  mq.MQType = "MQTT";
  mq.MQTT.Host = "127.0.0.1";
  mq.MQTT.Port = stack.broker().port();
  mq.MQTT.KeepAlive = 60;
  mq.MQTT.ConnectTimeout = 5;
  mq.MQTT.ProtocolVersion = 4;
  mq.MQTT.ClientIdPrefix = "soak-publisher";
  auto publisher = mq::NewMQ(mq, base::ProcessExecutor());
  if (!publisher) throw std::runtime_error("publisher: " + publisher.error().Text());

  auto service = e2e::Service::WithConfig(stack.ServiceConfig());
  const pid_t pid = service->process().pid();
  Latencies latencies;
  LogTail log(service->dir() + "/kestrune.log", latencies);

  std::printf("soak: %d projects, one every-second flow each, %d events a minute for %d minutes\n", args.projects,
              args.events, args.minutes);
  const auto started = Clock::now();
  if (!testing::Eventually([&] { return runs.AllRunningFrom(static_cast<size_t>(args.projects)) >= 0; }, 300s, 200ms)) {
    throw std::runtime_error("not every flow ran within 300 s of the start");
  }
  const int64_t count_from = runs.AllRunningFrom(static_cast<size_t>(args.projects)) + 1;
  std::printf("every flow runs after %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());

  std::atomic<bool> stop = false;
  std::atomic<size_t> published = 0, failed = 0;
  std::thread events([&] {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(0, args.projects - 1);
    std::unordered_map<int, std::string> last_added;
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)) / args.events;
    auto next = Clock::now();
    for (size_t n = 0; !stop; ++n) {
      std::this_thread::sleep_until(next += gap);
      const int i = pick(random);
      const std::string p = project(i);
      std::string payload = "{}";
      std::string kind = "change";
      if (n % 10 == 0) {  // one in ten adds a flow; the project's earlier added flow is deleted
        kind = "add";
        const std::string id = fmt::format("{}-a{}", p, n);
        if (auto& old = last_added[i]; !old.empty()) stack.platform().store().Remove("flow", p, old);
        stack.platform().store().Insert("flow", p, addedFlow(id));
        last_added[i] = id;
        payload = addedFlow(id).dump();
        latencies.Added(id, Clock::now());
      } else {
        latencies.Changed(p, Clock::now());
      }
      if (publisher->mq->Publish(Context::Background(), {"scheduleFlow", p, kind}, payload)) {
        ++published;
      } else {
        ++failed;
      }
    }
  });

  std::vector<Sample> samples;
  const auto soak_start = Clock::now();
  auto next_sample = soak_start;
  int minute = 0;
  while (Clock::now() - soak_start < std::chrono::minutes(args.minutes)) {
    log.Poll();
    if (Clock::now() >= next_sample) {
      samples.push_back(sample(pid, soak_start));
      next_sample += 10s;
      if (samples.back().minute >= minute) {
        std::printf("minute %2d: threads %ld, RSS %.1f MB, events %zu (failed %zu), log %.1f MB\n", minute,
                    samples.back().threads, samples.back().rss_mb, published.load(), failed.load(),
                    static_cast<double>(log.bytes()) / (1 << 20));
        std::fflush(stdout);
        ++minute;
      }
    }
    if (!service->process().Running()) throw std::runtime_error("the program ended during the soak");
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  events.join();
  const int64_t count_to = std::time(nullptr) - 3;  // runs of the last seconds may still be on their way
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) log.Poll();
  samples.push_back(sample(pid, soak_start));

  const auto tally = runs.Count(count_from, count_to);
  std::printf("firings: %zu flows x %lld s: %zu flow-seconds, %zu runs, lost %zu, doubled %zu\n", tally.flows,
              static_cast<long long>(count_to - count_from), tally.seconds, tally.runs, tally.lost, tally.doubled);
  long max_threads = 0, min_threads = 1 << 30;
  for (const auto& s : samples) {
    max_threads = std::max(max_threads, s.threads);
    min_threads = std::min(min_threads, s.threads);
  }
  std::printf("threads: %ld..%ld; RSS: %.1f MB at minute %d, %.1f MB at the end, slope after warm-up %.2f MB/h\n",
              min_threads, max_threads,
              samples[std::min(samples.size() - 1, static_cast<size_t>(args.warmup) * 6)].rss_mb, args.warmup,
              samples.back().rss_mb, slopePerHour(samples, args.warmup));
  // Where the faults fall tells a cold start (the first seconds) from a fault under load.
  std::printf("seconds with a lost or doubled firing: %zu\n", tally.faulty_seconds.size());
  size_t listed = 0;
  for (const auto& [second, faults] : tally.faulty_seconds) {
    if (listed++ == 20) break;
    std::printf("  %lld (%llds after counting began): lost %zu, doubled %zu\n", static_cast<long long>(second),
                static_cast<long long>(second - count_from), faults.first, faults.second);
  }
  for (const auto& example : tally.examples) std::printf("  %s\n", example.c_str());
  if (!tally.examples.empty())
    std::filesystem::copy_file(service->dir() + "/kestrune.log", "soak-kestrune.log",
                               std::filesystem::copy_options::overwrite_existing);
  latencies.Report();
  std::printf("events published %zu, failed %zu\n", published.load(), failed.load());
  publisher->cleanup();
  return tally.lost == 0 && tally.doubled == 0 && failed == 0 ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "soak: %s\n", e.what());
  return 2;
}
