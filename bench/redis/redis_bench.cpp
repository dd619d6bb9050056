// HGET and HMSET through our client with 1, 8 and 32 concurrent callers,
// side by side with redis-benchmark at the same concurrency on the same
// local server, in the same run. Non-pipelined on both sides.
// Each pair runs `rounds` times, alternating, and the medians are reported:
// the machine is shared, and single runs swing widely.
//   build/bench/redis/redis_bench [requests per run, default 30000] [rounds, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/redisdb/client.h"
#include "tests/support/redis_server.h"

namespace {
using namespace kestrune;
using Clock = std::chrono::steady_clock;

// Compares two clients on one local Redis server by throughput and latency percentiles. For each
// command and concurrency, main opens a client pool, warms it, then alternates a run of ours,
// which times every call in its own threads, with a run of theirs, which launches redis-benchmark
// and parses its CSV row. Both yield the same record, and median condenses the rounds into the
// printed line. The hash field is written before the first run so that reads have something to
// find.
struct Measure {
  double rps = 0, p50_ms = 0, p99_ms = 0;
};

const std::string kKey = "bench:h";
const std::string kValue(64, 'v');

Measure ours(redisdb::Client& client, bool write, int callers, int requests) {
  // One list per caller lets threads append without a lock; they are merged after the join.
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<int> next = 0, failures = 0;
  const Context ctx;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      // Callers draw tickets from a shared counter, so exactly `requests` calls are made however
      // unevenly the threads progress. Failed calls are timed too.
      while (next.fetch_add(1) < requests) {
        const auto t0 = Clock::now();
        const bool ok = write ? client.HMSet(ctx, kKey, redisdb::FieldValues{"f1", kValue}).has_value()
                              : client.HGet(ctx, kKey, "f1").has_value();
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (failures > 0) std::fprintf(stderr, "%d calls failed\n", failures.load());
  // Percentiles are picked by index from the sorted samples: with 30000 calls, p50 is element
  // 15000 and p99 element 29700. At least one sample is required.
  return {all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

// redis-benchmark --csv prints a header and one row: "test","rps","avg","min","p50","p95","p99","max".
Measure theirs(int port, bool write, int callers, int requests) {
  std::vector<std::string> argv = {
      "redis-benchmark",        "-h",   "127.0.0.1", "-p", std::to_string(port), "-c", std::to_string(callers), "-n",
      std::to_string(requests), "--csv"};
  if (write) {
    argv.insert(argv.end(), {"HMSET", kKey, "f1", kValue});
  } else {
    argv.insert(argv.end(), {"HGET", kKey, "f1"});
  }
  std::string out;
  testing::RunCommand(argv, &out);
  std::istringstream in(out);
  std::string line, row;
  while (std::getline(in, line)) {
    // Skips the header, which contains "rps", and keeps the last remaining non-empty line.
    if (!line.empty() && line.find("rps") == std::string::npos) row = line;
  }
  std::vector<double> cells;
  std::istringstream cols(row);
  for (std::string cell; std::getline(cols, cell, ',');) {
    cell.erase(std::remove(cell.begin(), cell.end(), '"'), cell.end());
    try {
      cells.push_back(std::stod(cell));
    } catch (...) {
      // A cell that isn't a number, such as the test name, becomes 0 instead of being dropped, so
      // later columns keep their positions.
      cells.push_back(0);
    }
  }
  // Column 6 is the highest one read, so seven cells are needed; otherwise an all-zero result is
  // returned and main prints its ratio as 0 if the median rate is 0 too.
  if (cells.size() < 7) {
    std::fprintf(stderr, "unexpected redis-benchmark output:\n%s\n", out.c_str());
    return {};
  }
  return {cells[1], cells[4], cells[6]};
}

// Each field gets its own median, so the three values may come from different rounds. With 3 runs
// the element at index 1 is taken; with 4 it is index 2, the upper of the middle two.
Measure median(std::vector<Measure> runs) {
  Measure m;
  const auto mid = [&runs](double Measure::*field) {
    std::vector<double> v;
    for (const Measure& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  m.rps = mid(&Measure::rps);
  m.p50_ms = mid(&Measure::p50_ms);
  m.p99_ms = mid(&Measure::p99_ms);
  return m;
}
}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 30000;
  // At least one round is forced, because median indexes into its list and cannot take an empty
  // one.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  testing::RedisServer server;
  server.Cli({"HSET", kKey, "f1", kValue});
  std::printf("%-6s %7s | %12s %8s %8s | %12s %8s %8s | %6s\n", "op", "callers", "ours rps", "p50 ms", "p99 ms",
              "r-b rps", "p50 ms", "p99 ms", "ratio");
  for (const bool write : {false, true}) {
    for (const int callers : {1, 8, 32}) {
      // The pool is as large as the number of callers, so a fresh client is built for each
      // combination.
      auto db = redisdb::NewRedisDB({.Type = "", .Addrs = {server.addr()}, .Password = "", .PoolSize = callers});
      if (!db) {
        std::fprintf(stderr, "%s\n", db.error().Text().c_str());
        return 1;
      }
      // The result is discarded; with the default this is 3000 calls.
      ours(*db->client, write, callers, requests / 10);  // warm the pool
      std::vector<Measure> ours_runs, theirs_runs;
      for (int r = 0; r < rounds; ++r) {
        ours_runs.push_back(ours(*db->client, write, callers, requests));
        theirs_runs.push_back(theirs(server.port(), write, callers, requests));
      }
      db->cleanup();
      const Measure a = median(ours_runs), b = median(theirs_runs);
      std::printf("%-6s %7d | %12.0f %8.3f %8.3f | %12.0f %8.3f %8.3f | %6.2f\n", write ? "HMSET" : "HGET", callers,
                  a.rps, a.p50_ms, a.p99_ms, b.rps, b.p50_ms, b.p99_ms, b.rps > 0 ? a.rps / b.rps : 0);
    }
  }
  return 0;
}
