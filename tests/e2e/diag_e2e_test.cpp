// The diagnostic listener of the running program: metrics that move as it
// fires, skips and refuses; the schedule view agreeing with the runs; the
// health check and the readiness probe following the broker while the liveness
// probe does not; profiles a standard reader opens.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>
#include <thread>

#include "src/diag/raw_client_for_test.h"
#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Eventually;

KESTRUNE_PIN_ZONE("Asia/Shanghai");

json everySecond(const std::string& id, const json& settings = json::object()) {
  json flow = EverySecondFlow(id);
  flow["name"] = id + "-name";
  flow["settings"].update(settings);
  return flow;
}

// d1: a flow that runs, one the engine answers late (its firings are skipped
// meanwhile), one refused by its year interval (a send rule), one by its
// year field and one that starts in 2099; d2: one flow that runs; d3: none
// until a test adds them.
json seed() {
  return {{"projects",
           {{{"id", "d1"}, {"name", "一号"}}, {{"id", "d2"}, {"name", "二号"}}, {{"id", "d3"}, {"name", "三号"}}}},
          {"data",
           {{"d1",
             {{"flow",
               {everySecond("tick"), everySecond("slow"), everySecond("leap", {{"startTime", {{"year", 9973}}}}),
                everySecond("later", {{"cronExpression", "* * * * * ? 2999"}}),
                [] {
                  json flow = everySecond("future");
                  flow["startTime"] = "2099-01-01 00:00:00";
                  return flow;
                }()}}}},
            {"d2", {{"flow", {everySecond("other")}}}}}}};
}

Stack& stack() {
  static Stack shared(seed());
  return shared;
}

class DiagTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack().platform().DelayRunAnswers("slow", 3s);
    json config = stack().ServiceConfig();
    port_ = testing::FreePort();
    config["App"]["Pprof"] = {{"Enable", true}, {"Prefix", ""}, {"Host", "127.0.0.1"}, {"Port", port_}};
    // The allocator samples the heap only when asked at start; the CPU profiler
    // samples more often than its default so that a short profile holds some.
    service_ = Service::WithConfig(config, {{"TCMALLOC_SAMPLE_PARAMETER", "4096"}, {"CPUPROFILE_FREQUENCY", "1000"}});
    ASSERT_TRUE(service_->WaitForLog("Pprof HTTP server is running at 127.0.0.1:" + std::to_string(port_), 20s));
    ASSERT_TRUE(testing::WaitForPort(port_, 20s));
  }
  static void TearDownTestSuite() { service_.reset(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "kestrune log tail:\n" << service_->process().LogTail(6000) << "\n";
  }

  static httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c.Get(path.c_str());
  }
  // The value of one sample line of /metrics ("name{labels}"), or -1.
  static double sample(const std::string& metrics, const std::string& series) {
    const size_t at = metrics.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(metrics.substr(at + series.size() + 2));
  }
  static json schedules(const std::string& query = "") {
    auto r = get("/schedules" + query);
    return r && r->status == 200 ? json::parse(r->body) : json();
  }

  static inline int port_ = 0;
  static inline std::unique_ptr<Service> service_;
};

TEST_F(DiagTest, MetricsMoveAsTheServiceFiresSkipsAndRefuses) {
  std::string m;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = get("/metrics");
        if (!r || r->status != 200) return false;
        m = r->body;
        return sample(m, "kestrune_firings_started_total") >= 3 && sample(m, "kestrune_firings_skipped_total") >= 1 &&
               sample(m, "kestrune_firings_refused_total{rule=\"send\"}") >= 1 &&
               sample(m, "kestrune_firings_refused_total{rule=\"validity\"}") >= 1;
      },
      30s, 200ms))
      << m;
  EXPECT_EQ(sample(m, "kestrune_schedule_entries{project=\"d1\"}"), 5) << m;
  EXPECT_EQ(sample(m, "kestrune_schedule_entries{project=\"d2\"}"), 1) << m;
  EXPECT_GE(sample(m, "kestrune_firing_lateness_seconds_count"), 3) << m;
  EXPECT_GE(sample(m, "kestrune_rebuild_duration_seconds_count"), 2) << "one per project at start: " << m;
  EXPECT_GE(sample(m, "kestrune_platform_calls_total{method=\"/engine.EngineService/Run\"}"), 3) << m;
  EXPECT_GE(sample(m, "kestrune_firings_refused_total{rule=\"year\"}"), 1) << m;
  EXPECT_EQ(sample(m, "kestrune_firings_refused_total{rule=\"last_day\"}"), 0) << m;
  EXPECT_EQ(sample(m, "kestrune_run_starts_failed_total"), 0) << m;

  // A change event and a topic that names no event.
  ASSERT_TRUE(stack().Publish("scheduleFlow/d2/change", "{}"));
  ASSERT_TRUE(stack().Publish("scheduleFlow/d2/bogus", "{}"));
  ASSERT_TRUE(Eventually(
      [&] {
        m = get("/metrics")->body;
        return sample(m, "kestrune_events_received_total{kind=\"change\"}") >= 1 &&
               sample(m, "kestrune_events_received_total{kind=\"other\"}") >= 1 &&
               sample(m, "kestrune_topic_errors_total") >= 1 &&
               sample(m, "kestrune_rebuild_duration_seconds_count") >= 3;
      },
      20s, 200ms))
      << m;

  // What a Prometheus server would accept.
  const std::string promtool = testing::FindProgram("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is absent (Debian package prometheus; scripts/setup installs it)";
  testing::TempDir dir;
  const std::string file = dir.WriteFile("metrics.txt", m);
  std::string out;
  EXPECT_EQ(testing::RunCommand({"sh", "-c", promtool + " check metrics < " + file}, &out), 0) << out;
}

TEST_F(DiagTest, SchedulesAgreeWithWhatFires) {
  json all;
  ASSERT_TRUE(Eventually(
      [&] {
        all = schedules();
        if (!all.is_array() || all.size() != 6) return false;
        for (const json& e : all) {
          if (e["flowId"] == "slow" && e["lastOutcome"] != "skipped") return false;
          if (e["last"].is_null()) return false;
        }
        return true;
      },
      30s, 200ms))
      << all.dump(2);
  std::map<std::string, std::string> outcomes;
  for (const json& e : all) outcomes[e["flowId"]] = e["lastOutcome"];
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"tick", "started"},
                                                          {"slow", "skipped"},
                                                          {"leap", "refused"},
                                                          {"later", "refused"},
                                                          {"future", "refused"},
                                                          {"other", "started"}}));
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)");
  for (const json& e : all) {
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["expression"], "* * * * * ?");
    EXPECT_FALSE(e["description"].get<std::string>().empty());
    EXPECT_EQ(e["flowName"], e["flowId"].get<std::string>() + "-name");
    EXPECT_TRUE(std::regex_match(e["next"].get<std::string>(), rfc3339));
    EXPECT_TRUE(std::regex_match(e["last"].get<std::string>(), rfc3339));
    EXPECT_LT(e["last"].get<std::string>(), e["next"].get<std::string>());
  }

  // The last firing of "tick" is one of the runs the engine received.
  const json tick = schedules("?project=d1");
  ASSERT_EQ(tick.size(), 5u) << tick.dump(2);
  std::string last;
  for (const json& e : tick) {
    EXPECT_EQ(e["project"], "d1");
    if (e["flowId"] == "tick") last = e["last"];
  }
  ASSERT_EQ(last.size(), 25u);
  const std::string as_run = last.substr(0, 10) + " " + last.substr(11, 8);
  bool received = false;
  for (const auto& run : stack().platform().Runs()) received |= run.flow == "tick" && run.time == as_run;
  EXPECT_TRUE(received) << as_run;
  EXPECT_EQ(schedules("?project=nobody"), json::array());
}

// The orchestrator's probes beside /healthz: with the broker gone the process
// is not ready but alive (a restart would not bring the broker back).
TEST_F(DiagTest, HealthzAndTheProbesFollowTheBroker) {
  ASSERT_TRUE(Eventually([] { return get("/healthz")->status == 200; }, 10s, 100ms));
  ASSERT_TRUE(Eventually([] { return get("/readyz")->status == 200; }, 10s, 100ms)) << get("/readyz")->body;
  stack().broker().Stop();
  httplib::Result r = get("/healthz");
  EXPECT_TRUE(Eventually(
      [&] {
        r = get("/healthz");
        return r && r->status == 503;
      },
      20s, 100ms));
  EXPECT_EQ(r->body, "broker not connected\n");
  httplib::Result ready = get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "broker disconnected\n");
  httplib::Result live = get("/livez");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "ok\n");
  stack().broker().Start();
  EXPECT_TRUE(Eventually([] { return get("/healthz")->status == 200; }, 30s, 200ms));
  EXPECT_TRUE(Eventually([] { return get("/readyz")->status == 200; }, 10s, 100ms)) << get("/readyz")->body;
  EXPECT_EQ(get("/livez")->status, 200);
}

#ifdef KESTRUNE_HAVE_PROFILES
constexpr bool kProfiles = true;
#else
constexpr bool kProfiles = false;  // sanitizer builds leave the profiler and tcmalloc out
#endif

TEST_F(DiagTest, ProfilesOpenInTheStandardReader) {
  const std::string pprof = testing::FindProgram("google-pprof");
  ASSERT_FALSE(pprof.empty()) << "google-pprof is absent (Debian package google-perftools; scripts/setup installs it)";
  testing::TempDir dir;
  struct Case {
    std::string path, name;
  };
  for (const Case& k : {Case{"/pprof/profile?seconds=3", "cpu"}, Case{"/pprof/heap", "heap"}}) {
    SCOPED_TRACE(k.path);
    // Work for the profile to see: the service renders its views meanwhile.
    std::atomic<bool> done{false};
    std::thread load([&] {
      while (!done) get("/schedules");
    });
    auto r = get(k.path);
    done = true;
    load.join();
    ASSERT_TRUE(r);
    if (!kProfiles) {
      EXPECT_EQ(r->status, 501) << r->body;  // said plainly, not an empty profile
      continue;
    }
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string file = dir.WriteFile(k.name, r->body);
    std::string out;
    EXPECT_EQ(testing::RunCommand({pprof, "--text", KESTRUNE_BIN, file}, &out), 0) << out;
    EXPECT_NE(out.find("Total:"), std::string::npos) << out << "\n" << r->body.substr(0, 600);
  }
  auto threads = get("/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_NE(threads->body.find("\nthread " + std::to_string(service_->process().pid()) + " ["), std::string::npos)
      << threads->body;
  auto cmdline = get("/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->body, std::string(KESTRUNE_BIN) + "\n-c\n" + service_->dir() + "/config.json\n");
}

// Clients that ask for a large page of /schedules and never read it hold
// every connection of the listener; the probes are still answered, each
// taking the place of the oldest such client. Last: its entries stay (the
// service keeps a project's entries when its flow list comes back empty).
TEST_F(DiagTest, ProbesAnswerBesideClientsThatDoNotReadALargePage) {
  constexpr int kFlows = 3000;  // with their long names some 3 MB a page
  for (int i = 0; i < kFlows; ++i) {
    json flow = EverySecondFlow("big" + std::to_string(i));
    flow["name"] = std::to_string(i) + std::string(800, 'n');
    flow["settings"]["cronExpression"] = "0 0 3 1 1 ?";
    ASSERT_TRUE(stack().platform().store().Insert("flow", "d3", flow));
  }
  auto entries = [] {
    auto r = get("/metrics");
    return r && r->status == 200 ? sample(r->body, "kestrune_schedule_entries{project=\"d3\"}") : -1;
  };
  ASSERT_TRUE(stack().Publish("scheduleFlow/d3/change", "{}"));
  ASSERT_TRUE(Eventually([&] { return entries() == kFlows; }, 60s, 200ms)) << entries();

  const std::string ask = "GET /schedules?project=d3&limit=5000 HTTP/1.1\r\nHost: t\r\n\r\n";
  // As many as the listener serves at once, each asking once the page of the
  // one before is being written: pages are built one at a time.
  std::vector<std::unique_ptr<diag::RawClient>> readers;
  for (int i = 0; i < 64; ++i) {
    readers.push_back(std::make_unique<diag::RawClient>(port_));
    ASSERT_TRUE(readers.back()->Send(ask));
    ASSERT_TRUE(Eventually([&] { return readers.back()->Unread() > 0; }, 30s, 5ms)) << i;
  }
  for (const char* path : {"/livez", "/readyz"}) {
    httplib::Client probe("127.0.0.1", port_);
    probe.set_read_timeout(5, 0);
    auto r = probe.Get(path);
    ASSERT_TRUE(r) << path << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
  }
}
}  // namespace
}  // namespace kestrune::e2e
