// The platform's token service hangs for longer than its tokens live: the
// firings that find no token fail by their misfire bound, told once in the log
// and counted, and hold none of the ledger's lanes meanwhile; no run reaches
// the engine past the bound, and the flows run again as soon as the token
// service answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "src/util/timex/time.h"
#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"
#include "tests/support/log_capture.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using testing::Eventually;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

KESTRUNE_PIN_ZONE("Asia/Shanghai");

constexpr const char* kProject = "hang";
constexpr const char* kGetToken = "/spm.UserService/GetToken";  // the stack's key is a tenant's
constexpr int kFlows = 6;
constexpr auto kMisfire = 10s;
// Longer than a token lives, shorter than the API time-out: the cached token
// expires meanwhile, and one fetch waits out the whole hang, as behind a
// token service that answers only after a minute and a half.
constexpr auto kTokenTtl = 20s;
constexpr auto kHang = 40s;
constexpr auto kApiTimeout = 60s;
// What a run may take on its way to the engine once it has left.
constexpr auto kWay = 1s;

json seed() {
  json flows = json::array();
  for (int i = 0; i < kFlows; ++i) flows.push_back(EverySecondFlow("f" + std::to_string(i)));
  return {{"projects", {{{"id", kProject}, {"name", "挂起"}}}}, {"data", {{kProject, {{"flow", flows}}}}}};
}

Stack& stack() {
  static Stack shared(seed(), Broker::kMQTT, platformsim::PlatformOptions{.token_ttl = kTokenTtl});
  return shared;
}

// Whether every flow has a run that reached the engine at or after `from`.
bool everyFlowRanSince(Wall::time_point from) {
  std::set<std::string> ran;
  for (const auto& run : stack().platform().Runs()) {
    if (run.project == kProject && run.received >= from) ran.insert(run.flow);
  }
  return ran.size() == kFlows;
}

// Lines logged at error level that hold `text`.
size_t errorLines(const std::string& log, std::string_view text) {
  size_t n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("level=error") != std::string::npos && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

double sample(const std::string& metrics, const std::string& series) {
  const size_t at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(metrics.substr(at + series.size() + 2));
}

TEST(TokenHangTest, FiringsFailByTheirBoundOnceToldAndRunAgainWhenTokensCome) {
  json config = stack().ServiceConfig();
  config["App"]["CatchUp"] = {{"WindowSeconds", 0}, {"MisfireSeconds", kMisfire.count()}};
  config["App"]["API"]["Timeout"] = kApiTimeout.count();
  const int port = testing::FreePort();
  config["App"]["Pprof"] = {{"Enable", true}, {"Prefix", ""}, {"Host", "127.0.0.1"}, {"Port", port}};
  auto service = Service::WithConfig(config);
  const auto begin = Wall::now();
  ASSERT_TRUE(Eventually([&] { return everyFlowRanSince(begin); }, 30s)) << service->process().LogTail(3000);

  stack().platform().gate().Hold(kGetToken);
  const auto held = Wall::now();
  // The token in hand expires within its lifetime; firings then find none.
  EXPECT_TRUE(service->WaitForLog("取不到访问令牌", kTokenTtl + 20s)) << service->process().LogTail(3000);
  std::this_thread::sleep_until(held + kHang);
  EXPECT_FALSE(everyFlowRanSince(held + kTokenTtl)) << "the hang held no firing";
  stack().platform().gate().Release();
  const auto released = Wall::now();

  // The fetch on its way is answered; the flows run again at once.
  EXPECT_TRUE(Eventually([&] { return everyFlowRanSince(released); }, 10s)) << service->process().LogTail(3000);
  std::this_thread::sleep_for(3s);

  httplib::Client diag("127.0.0.1", port);
  diag.set_read_timeout(10, 0);
  const auto metrics = diag.Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_GT(sample(metrics->body, "kestrune_run_starts_failed_total"), 0) << metrics->body;

  ASSERT_TRUE(service->process().Signal(SIGTERM));
  EXPECT_EQ(service->WaitForExit(30s), 0);
  const std::string log = service->Log();
  EXPECT_EQ(testing::Occurrences(log, "取不到访问令牌"), 1u) << service->process().LogTail(6000);
  EXPECT_EQ(testing::Occurrences(log, "访问令牌已重新取得"), 1u) << service->process().LogTail(6000);
  EXPECT_EQ(errorLines(log, "推进到下一阶段失败"), 0u) << "the spell is told once, not once a firing";

  size_t runs = 0;
  Wall::duration latest{0};
  std::map<std::string, Wall::time_point> again;  // each flow's first run after the answer
  for (const auto& run : stack().platform().Runs()) {
    if (run.project != kProject) continue;
    ++runs;
    const auto due = timex::ConvertStringToTime(run.time);
    ASSERT_TRUE(due) << run.time;
    EXPECT_LE(run.received - *due, kMisfire + kWay) << run.flow << " due " << run.time << " ran late";
    latest = std::max(latest, run.received - *due);
    if (run.received >= released && !again.contains(run.flow)) again[run.flow] = run.received;
  }
  EXPECT_GT(runs, 0u);
  Wall::duration recovered{0};
  for (const auto& [flow, at] : again) recovered = std::max(recovered, at - released);
  const auto ms = [](Wall::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << runs << " runs; the latest reached the engine " << ms(latest)
            << " ms after its due second; every flow ran " << ms(recovered) << " ms after the token service answered\n";
}
}  // namespace
}  // namespace kestrune::e2e
