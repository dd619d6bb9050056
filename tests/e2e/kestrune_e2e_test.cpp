// The kestrune program end to end: start-up over real servers and the
// simulated platform, schedule runs, events over MQTT, a broker restart,
// signals, and start-ups that must fail. One stack and one running service
// serve the cases of a suite, in the order written.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <regex>

#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Eventually;

// Runs the service as a separate process and judges it from outside, by the runs the simulated
// platform records, the flows in its store and the service's log. Cases prompt the service through
// MQTT events, store updates and signals, then poll until a run or a log line shows the effect.
// Recorded runs pile up across cases, so a case that needs fresh firings first takes a count and
// waits for more than that. Store changes persist too: the refusal checks must come before the
// cases that enable or restore those flows, and the case that terminates the shared service must
// come last.
KESTRUNE_PIN_ZONE("Asia/Shanghai");

// Runs are compared with this as parsed JSON, so spacing and key order in what the service sends
// make no difference.
const json kPublishFlow = json::parse(R"([{"id": "start", "type": "schedule"}, {"id": "log", "type": "log"}])");
const json kEverySecond = {{"cronExpression", "* * * * * ?"}, {"cronInterval", "每1秒"}};

// `extra` is merged at the top level only: a key in it replaces the default value whole. The
// one-time flow's "settings" therefore lose the cron expression instead of being mixed with it.
json scheduleFlow(const std::string& id, const std::string& name, json extra = json::object()) {
  json flow = {{"id", id},
               {"name", name},
               {"type", "计划事件"},
               {"status", "published"},
               {"settings", kEverySecond},
               {"publishFlow", kPublishFlow}};
  flow.update(extra);
  return flow;
}

// p1: one good flow beside flows that CheckFlow refuses; p2: its own good flow
// and a one-time flow that only an "add" event enables.
json seed() {
  // Nested braces become a JSON object only when each element is a pair starting with a string; a
  // list of flows or projects therefore becomes an array, even with one element.
  return {
      {"projects", {{{"id", "p1"}, {"name", "一号"}, {"status", true}}, {{"id", "p2"}, {"name", "二号"}}}},
      {"data",
       {{"p1",
         {{"flow",
           {scheduleFlow("tick", "每秒巡检"), scheduleFlow("disabled", "停用", {{"disable", true}}),
            scheduleFlow("unpublished", "未发布", {{"publishFlow", json::array()}}),
            scheduleFlow("deleted", "回收", {{"isDelete", true}}),
            scheduleFlow("expired", "过期", {{"endTime", "2020-01-01 00:00:00"}})}}}},
        {"p2",
         {{"flow",
           {scheduleFlow("p2-tick", "二号巡检"),
            scheduleFlow("once", "一次性",
                         {{"disable", true},
                          {"settings", {{"selectType", "once"}, {"startValidTime", "2020-01-01 00:00:00"}}}})}}}}}}};
}

// Built on the first call, so the constants that seed() reads are already initialised, and kept
// until the program exits. Every later suite sees the store as earlier cases left it.
Stack& stack() {
  static Stack shared(seed());
  return shared;
}

std::vector<platformsim::FlowRun> runsOf(const std::string& project, const std::string& flow) {
  std::vector<platformsim::FlowRun> out;
  for (auto& run : stack().platform().Runs()) {
    if (run.project == project && run.flow == flow) out.push_back(std::move(run));
  }
  return out;
}

// `count` is a total since the stack started, not a number of new runs. To demand fresh firings,
// pass an earlier count plus the number wanted: with 7 runs seen, 7 + 3 waits for the tenth.
bool waitForRuns(const std::string& project, const std::string& flow, size_t count, std::chrono::milliseconds limit) {
  return Eventually([&] { return runsOf(project, flow).size() >= count; }, limit, kPoll);
}

// Gives a null json when the flow is not in the store; calling value() on that throws, which gtest
// reports as a failure of the case.
json storedFlow(const std::string& project, const std::string& id) {
  return stack().platform().store().Find("flow", project, id).value_or(json());
}

// Writes the time in the process's local zone, in the same form as the flows' "startValidTime" and
// "endTime". Fractions of a second are dropped: 12:00:03.7 becomes "12:00:03".
std::string localTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The first line of `log` holding `text`, or "".
std::string lineWith(const std::string& log, std::string_view text) {
  // In "a\nb x\nc", searching for "x" finds index 4; the newline before it is at 1 and the one
  // after at 5, so the result is the 3 characters from index 2, "b x". A match on the first line
  // or on an unfinished last line has no newline on that side and extends to the end of the log
  // there.
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  const size_t newline = log.rfind('\n', at);
  const size_t first = newline == std::string::npos ? 0 : newline + 1;
  const size_t end = log.find('\n', at);
  return log.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

// The service is static, so a single process lives through all the cases and is not restarted
// between them: one that ends it leaves nothing for those after it.
class RunningServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    json config = stack().ServiceConfig();
    config["App"]["Version"] = "v0.0.1";  // the start line shows the program's version instead
    service_ = Service::WithConfig(config);
  }
  // Ends the service here, while the stack still stands, instead of leaving it to the destruction
  // of statics at exit.
  static void TearDownTestSuite() { service_.reset(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "kestrune log tail:\n" << service_->process().LogTail(6000) << "\n";
  }
  static std::unique_ptr<Service> service_;
};
std::unique_ptr<Service> RunningServiceTest::service_;

TEST_F(RunningServiceTest, StartsAndRebuildsEveryProject) {
  // The pid in the expected text ties the line to this very process.
  const std::string start_line =
      "服务启动，运行模式：e2e，版本号：v4.1.2，进程号：" + std::to_string(service_->process().pid());
  EXPECT_TRUE(service_->WaitForLog(start_line, 10s));
  EXPECT_TRUE(waitForRuns("p1", "tick", 1, 15s));
  EXPECT_TRUE(waitForRuns("p2", "p2-tick", 1, 15s));
}

TEST_F(RunningServiceTest, RunsCarryTheElementVariablesConfigAndProjectHeader) {
  ASSERT_TRUE(waitForRuns("p1", "tick", 1, 15s));
  const platformsim::FlowRun run = runsOf("p1", "tick").front();
  EXPECT_EQ(json::parse(run.config), kPublishFlow);
  EXPECT_EQ(run.element, (json{{"id", "tick"}, {"type", "schedule"}, {"_config", kEverySecond}}));

  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  ASSERT_TRUE(run.variables.is_object());
  // Exactly three: "#project", "#startTimestamp" and the trigger's data, stored under the flow's
  // own id.
  EXPECT_EQ(run.variables.size(), 3u) << run.variables.dump();
  EXPECT_EQ(run.variables.value("#project", ""), "p1");
  EXPECT_TRUE(run.variables.contains("#startTimestamp"));
  const json data = run.variables.value("tick", json());
  EXPECT_TRUE(std::regex_match(data.value("time", ""), stamp)) << data.dump();
  EXPECT_EQ(data.value("interval", ""), "每1秒");
  EXPECT_EQ(data.value("flowName", ""), "每秒巡检");
  // The fallback "-" differs from the expected empty string, so a missing key fails the check
  // instead of passing as empty.
  EXPECT_EQ(data.value("__triggerType__", "-"), "");
  EXPECT_EQ(data.value("__user__", "-"), "");
  EXPECT_EQ(data.size(), 5u) << data.dump();

  // Covers the calls of both projects so far. The fallbacks differ, "(none)" for the header and ""
  // for the body, so a call lacking both fails too.
  for (const auto& call : stack().platform().Calls("/engine.EngineService/Run")) {
    EXPECT_EQ(call.Header("x-request-project").value_or("(none)"), call.request.value("projectId", "")) << call.request;
  }
}

TEST_F(RunningServiceTest, FlowsFailingCheckFlowAreNeverRegistered) {
  // "expired" is not in this list because its refusal has a case of its own; it does count among
  // the flows that must not fire below.
  for (const char* refusal :
       {"流程 disabled 已经被禁用", "流程 unpublished 未发布", "流程 deleted 已经被回收", "流程 once 已经被禁用"}) {
    EXPECT_TRUE(service_->WaitForLog(refusal, 10s)) << refusal;
  }
  // Three seconds of firings of the good flow: none of the refused ones fired.
  const size_t ticks = runsOf("p1", "tick").size();
  ASSERT_TRUE(waitForRuns("p1", "tick", ticks + 3, 10s));
  for (const char* refused : {"disabled", "unpublished", "deleted", "expired"}) {
    EXPECT_TRUE(runsOf("p1", refused).empty()) << refused;
  }
  EXPECT_TRUE(runsOf("p2", "once").empty());
}

// The flow has the same every-second cron as "tick", so its past end time is what keeps it from
// running.
TEST_F(RunningServiceTest, AnExpiredFlowIsMarkedInvalidAndNeverRun) {
  EXPECT_TRUE(service_->WaitForLog("流程 expired 的结束时间已到,不执行", 10s));
  EXPECT_EQ(storedFlow("p1", "expired").value("invalid", false), true) << storedFlow("p1", "expired");
  EXPECT_TRUE(runsOf("p1", "expired").empty());
}

TEST_F(RunningServiceTest, AnAddEventRegistersAOneTimeFlowThatRunsOnceAndIsRetired) {
  // Three seconds ahead leaves time for the event to arrive and the flow to be registered before
  // its moment passes.
  const auto moment = std::chrono::system_clock::now() + 3s;
  json flow = storedFlow("p2", "once");
  flow["disable"] = false;
  flow["settings"]["startValidTime"] = localTime(moment);
  // The edited flow travels only in the event; the stored copy is still disabled with a start in
  // 2020, so a run at the new moment must come from the payload.
  ASSERT_TRUE(stack().Publish("scheduleFlow/p2/add", flow.dump()));

  ASSERT_TRUE(waitForRuns("p2", "once", 1, 15s));
  const platformsim::FlowRun run = runsOf("p2", "once").front();
  const json data = run.variables.value("once", json::object());
  EXPECT_EQ(data.value("interval", ""), "仅一次");
  // The firing's own clock: the moment itself, unless the machine was slow to wake.
  const std::string time = data.value("time", "");
  EXPECT_TRUE(time == localTime(moment) || time == localTime(moment + 1s)) << time << " for " << localTime(moment);
  // Retirement reaches the store some time after the run, hence the polling.
  EXPECT_TRUE(Eventually([] { return storedFlow("p2", "once").value("invalid", false); }, 10s, kPoll))
      << storedFlow("p2", "once");
  // The seed gives this flow no end time, so a non-empty one was written when it was retired.
  EXPECT_FALSE(storedFlow("p2", "once").value("endTime", "").empty());
  EXPECT_EQ(runsOf("p2", "once").size(), 1u);
}

TEST_F(RunningServiceTest, AChangeEventRebuildsTheProject) {
  // The update alone tells the service nothing; the event, with an empty payload, names the
  // project in its topic and makes the service read the flows again.
  ASSERT_TRUE(stack().platform().store().Update("flow", "p1", "disabled", {{"disable", false}}));
  ASSERT_TRUE(stack().Publish("scheduleFlow/p1/change", ""));
  EXPECT_TRUE(waitForRuns("p1", "disabled", 2, 15s));
  // The rebuild replaced p1's entries and left p2's alone.
  const size_t ticks = runsOf("p2", "p2-tick").size();
  EXPECT_TRUE(waitForRuns("p2", "p2-tick", ticks + 2, 10s));
}

TEST_F(RunningServiceTest, AfterABrokerRestartANewEventIsStillHandled) {
  // This flow has been refused so far, so its first run can only come from a rebuild after the
  // restart, not from an entry registered earlier.
  ASSERT_TRUE(stack().platform().store().Update("flow", "p1", "deleted", {{"isDelete", false}}));
  stack().broker().Stop();
  stack().broker().Start();
  // The service re-subscribes once its reconnection succeeds; until then an
  // event is lost, so the (idempotent) change is sent again each second.
  auto last = std::chrono::steady_clock::now() - 1s;
  EXPECT_TRUE(Eventually(
      [&] {
        if (std::chrono::steady_clock::now() - last >= 1s) {
          // The result is ignored because publishing may fail while the broker comes up; the next
          // second tries again.
          std::ignore = stack().Publish("scheduleFlow/p1/change", "");
          last = std::chrono::steady_clock::now();
        }
        return !runsOf("p1", "deleted").empty();
      },
      40s, kPoll));
}

TEST_F(RunningServiceTest, HangUpKeepsItRunning) {
  // SIGHUP ends a process by default, so staying alive shows that the service handles it.
  ASSERT_TRUE(service_->process().Signal(SIGHUP));
  EXPECT_TRUE(service_->WaitForLog("接收到信号[hangup]", 10s));
  // Counted after the signal is logged, so the two further runs happened after it.
  const size_t ticks = runsOf("p1", "tick").size();
  EXPECT_TRUE(waitForRuns("p1", "tick", ticks + 2, 10s));
  EXPECT_TRUE(service_->process().Running());
  EXPECT_FALSE(service_->LogHas("服务退出"));
}

// Keep this case last in the suite: the fixture does not start the service again.
TEST_F(RunningServiceTest, TerminateStopsWithStatusZero) {
  ASSERT_TRUE(service_->process().Signal(SIGTERM));
  EXPECT_EQ(service_->WaitForExit(20s), 0);
  EXPECT_TRUE(service_->LogHas("接收到信号[terminated]"));
  EXPECT_TRUE(service_->LogHas("服务退出"));
}

// Start-ups that must fail: the message is logged and the status is 1.
TEST(StartupFailureTest, EndsWithTheMessageAndStatusOne) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* message;
    bool from_init;  // Init's error, logged by the entry point; else the loader's own line
  };
  const Case cases[] = {
      {"unreachable Redis",
       [](json& c) { c["App"]["Redis"]["Addrs"] = json::array({"127.0.0.1:" + std::to_string(testing::FreePort())}); },
       "Redis客户端Ping错误: ", true},
      {"unknown MQ type", [](json& c) { c["App"]["MQ"]["MQType"] = "KAFKA"; }, "未知mq类型", true},
      {"empty service name", [](json& c) { c["App"].erase("ServerName"); }, "服务名为空", true},
      {"undecodable configuration", [](json& c) { c["App"]["Log"]["Level"] = "high"; }, "config decode err", false},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh configuration, so one case's mistake does not carry over into the
    // next.
    json config = stack().ServiceConfig();
    c.edit(config);
    auto service = Service::WithConfig(config);
    EXPECT_EQ(service->WaitForExit(30s), 1) << c.name << "\n" << service->Log();
    // Taking the whole line ties level and tag to this message; searching the full log could match
    // them on some other line.
    const std::string line = lineWith(service->Log(), c.message);
    EXPECT_FALSE(line.empty()) << c.name << "\n" << service->Log();
    if (c.from_init) {
      EXPECT_NE(line.find("level=error"), std::string::npos) << line;
      EXPECT_NE(line.find("tag=__main__"), std::string::npos) << line;
    }
    EXPECT_FALSE(service->LogHas("服务退出")) << c.name;
  }
}

TEST(CommandLineTest, LoadsTheFileNamedByConfElseConfigsConfigYaml) {
  // With neither arguments nor files, the default path is tried, and the error must name it.
  auto missing = Service::WithArgs({});
  EXPECT_EQ(missing->WaitForExit(30s), 1) << missing->Log();
  EXPECT_TRUE(missing->LogHas("config local load err, open ./configs/config.yaml")) << missing->Log();

  // Each file names its own run mode, which the start line shows; its unknown
  // queue kind then ends the start-up.
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  };
  const Case cases[] = {{{}, "default-path"}, {{"--conf", "other.yaml"}, "long-flag"}, {{"-c", "other.yaml"}, "alias"}};
  for (const Case& c : cases) {
    json config = stack().ServiceConfig();
    config["App"]["RunMode"] = c.mode;
    config["App"]["MQ"]["MQType"] = "KAFKA";
    // The decoy differs only in its run mode and lies at the path that should not be read, so
    // loading the wrong file shows up as "decoy" in the start line.
    json decoy = config;
    decoy["App"]["RunMode"] = "decoy";
    const std::string file = c.args.empty() ? "configs/config.yaml" : "other.yaml";
    const std::string other = c.args.empty() ? "other.yaml" : "configs/config.yaml";
    // The files hold JSON under a .yaml name, which a YAML reader accepts.
    auto service = Service::WithArgs(c.args, {{file, config.dump()}, {other, decoy.dump()}});
    EXPECT_EQ(service->WaitForExit(30s), 1) << c.mode << "\n" << service->Log();
    // The closing comma makes the run mode match whole, not just as the beginning of a longer one.
    EXPECT_TRUE(service->LogHas("运行模式：" + c.mode + "，")) << service->Log();
    EXPECT_TRUE(service->LogHas("未知mq类型")) << service->Log();
  }
}

TEST(CommandLineTest, HelpAndVersion) {
  std::string help, version;
  // Runs the program directly, without a configuration or the stack: both flags must print and
  // exit with 0 instead of starting the service.
  EXPECT_EQ(testing::RunCommand({KESTRUNE_BIN, "--help"}, &help), 0);
  for (const char* text :
       {"新增工作表记录服务", "-c,--conf", "配置文件(.json,.yaml,.toml)", "./configs/config.yaml", "--version"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
  EXPECT_EQ(testing::RunCommand({KESTRUNE_BIN, "-v"}, &version), 0);
  EXPECT_NE(version.find("v4.1.2"), std::string::npos) << version;
}
}  // namespace
}  // namespace kestrune::e2e
