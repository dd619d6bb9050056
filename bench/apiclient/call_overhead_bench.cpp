// What the client path adds to one platform call: `Client::Run` (etcd
// discovery, metadata filter, round robin, credential with a cached token,
// project header, JSON of the variables) against a bare generated stub
// calling the same simulated instance with the same request, 1 and 16
// concurrent callers. Each pair runs `rounds` times, alternating, and the
// medians are reported: the machine is shared, and single runs swing widely.
//   build/bench/apiclient/apiclient_bench [calls per run, default 4000] [rounds, default 3] [log level, default 4]
// Log level 4 (info) writes the filter's lines per call, to a writer that
// drops them; 3 (warning) skips them, as a deployment above info does.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.grpc.pb.h"
#include "src/apiclient/client.h"
#include "src/logger/logger.h"
#include "tests/support/api_config.h"
#include "tests/support/platform_stack.h"

namespace {
using namespace kestrune;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Measure {
  double rps = 0, p50_ms = 0, p99_ms = 0;
};

struct Discard : logger::Writer {
  Result<void> Write(std::string_view) override { return {}; }
};

const json kVariables = {{"flow-1", {{"time", "2027-01-15 08:00:00"}, {"interval", "每1分钟"}, {"flowName", "巡检"}}}};
const std::string kConfig = R"([{"id":"start"}])";
const std::string kElement = R"({"id":"flow-1","type":"schedule"})";

// `calls` calls of `call` spread over `callers` threads.
Measure measure(int callers, int calls, const std::function<bool()>& call) {
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<int> next = 0, failures = 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      while (next.fetch_add(1) < calls) {
        const auto t0 = Clock::now();
        if (!call()) ++failures;
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (failures > 0) std::fprintf(stderr, "%d calls failed\n", failures.load());
  return {all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

Measure median(std::vector<Measure> runs) {
  auto mid = [&runs](auto member) {
    std::vector<double> v;
    for (const auto& m : runs) v.push_back(m.*member);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {mid(&Measure::rps), mid(&Measure::p50_ms), mid(&Measure::p99_ms)};
}

int run(int calls, int rounds) {
  testing::PlatformStackOptions options;
  options.seed = json{{"credentials", {{{"ak", "ak"}, {"sk", "sk"}}}}};
  options.platform.max_kept = 1000;  // calls and runs; the bench makes many
  options.instances = {{.id = "bench", .metadata = {{"env", "bench"}}}};
  testing::PlatformStack stack(std::move(options));
  stack.platform().tokens().Grant("bare-token", INT64_MAX);

  apiclient::Config cfg = testing::TenantConfig("ak", "sk");
  cfg.Metadata = {{"env", "bench"}};
  auto built = apiclient::BuildClient(stack.etcd(), cfg);
  auto client = [&] {
    return built.client->Run(Context::Background(), "p1", kConfig, kElement, kVariables).has_value();
  };

  auto stub = engine::EngineService::NewStub(
      grpc::CreateChannel(stack.instance().address(), grpc::InsecureChannelCredentials()));
  engine::RunRequest request;
  request.set_projectid("p1");
  request.set_config(kConfig);
  request.set_element(kElement);
  request.set_variables(kVariables.dump());
  auto bare = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    context.AddMetadata("x-request-project", "p1");
    context.AddMetadata("authorization", "bare-token");
    engine::RunResponse reply;
    return stub->Run(&context, request, &reply).ok();
  };

  // Connect, fetch the token, warm both channels.
  measure(1, 200, client);
  measure(1, 200, bare);
  std::printf("%-8s %-8s %12s %10s %10s\n", "callers", "path", "calls/s", "p50 ms", "p99 ms");
  for (int callers : {1, 16}) {
    std::vector<Measure> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      theirs.push_back(measure(callers, calls, bare));
      ours.push_back(measure(callers, calls, client));
    }
    const Measure b = median(theirs), c = median(ours);
    std::printf("%-8d %-8s %12.0f %10.3f %10.3f\n", callers, "bare", b.rps, b.p50_ms, b.p99_ms);
    std::printf("%-8d %-8s %12.0f %10.3f %10.3f\n", callers, "client", c.rps, c.p50_ms, c.p99_ms);
    std::printf("%-8d overhead: throughput %.2fx, p50 %.2fx, p99 %.2fx\n", callers, b.rps / c.rps, c.p50_ms / b.p50_ms,
                c.p99_ms / b.p99_ms);
  }
  built.cleanup();
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int level = argc > 3 ? std::atoi(argv[3]) : 4;
  logger::SetOutput(std::make_shared<Discard>());
  logger::SetLevel(static_cast<logger::Level>(level));
  return run(calls, rounds);
}
