// Weekly flows end to end: a change event registers flows set to each weekday,
// and the registration shows each entry's next firing on the day the flow shows
// (no waiting for a week); an expression the scheduler refuses is logged with
// its reason.
#include <gtest/gtest.h>

#include <ctime>
#include <iostream>
#include <memory>

#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/local_zone.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

KESTRUNE_PIN_ZONE("Asia/Shanghai");

const char* const kWeekdayNames[] = {"星期天", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};

json weeklyFlow(int week) {
  return {{"id", "w" + std::to_string(week)},
          {"name", "每周" + std::to_string(week)},
          {"type", "计划事件"},
          {"status", "published"},
          {"settings", {{"type", "week"}, {"startTime", {{"hour", 8}, {"week", std::to_string(week)}}}}},
          {"publishFlow", json::parse(R"([{"id": "start", "type": "schedule"}])")}};
}

// The project starts with its Sunday flow; the test adds the others.
json seed() {
  return {{"projects", {{{"id", "pw"}, {"name", "周计划"}, {"status", true}}}},
          {"data", {{"pw", {{"flow", json::array({weeklyFlow(1)})}}}}}};
}

// The first local 08:00:00 after `now` that falls on `weekday` (0 = Sunday),
// written as the registration line writes it.
std::string nextEightOClock(std::time_t now, int weekday) {
  std::tm day{};
  localtime_r(&now, &day);
  for (int ahead = 0; ahead <= 7; ++ahead) {
    std::tm at = day;
    at.tm_mday += ahead;
    at.tm_hour = 8;
    at.tm_min = at.tm_sec = 0;
    at.tm_isdst = -1;
    const std::time_t t = std::mktime(&at);
    if (t <= now || at.tm_wday != weekday) continue;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &at);
    return std::string(text) + " " + kWeekdayNames[weekday];
  }
  return "";
}

class WeekdayE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = std::make_unique<Stack>(seed());
    service_ = Service::WithConfig(stack_->ServiceConfig());
  }
  static void TearDownTestSuite() {
    service_.reset();
    stack_.reset();
  }
  void SetUp() override { ASSERT_TRUE(service_->WaitForLog("项目 pw 流程 w1 下次执行时间: ", 20s)) << service_->Log(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "kestrune log tail:\n" << service_->process().LogTail(6000) << "\n";
  }
  static std::unique_ptr<Stack> stack_;
  static std::unique_ptr<Service> service_;
};
std::unique_ptr<Stack> WeekdayE2ETest::stack_;
std::unique_ptr<Service> WeekdayE2ETest::service_;

TEST_F(WeekdayE2ETest, AChangeEventRegistersWeeklyFlowsFiringOnTheirDay) {
  for (int week = 2; week <= 7; ++week) ASSERT_TRUE(stack_->platform().store().Insert("flow", "pw", weeklyFlow(week)));
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(stack_->Publish("scheduleFlow/pw/change", ""));
  ASSERT_TRUE(service_->WaitForLog("项目 pw 流程 w7 下次执行时间: ", 20s));
  const std::time_t after = std::time(nullptr);

  const std::string log = service_->Log();
  for (int week = 1; week <= 7; ++week) {
    const std::string prefix = "项目 pw 流程 w" + std::to_string(week) + " 下次执行时间: ";
    // Computed on both sides of the registration, in case 08:00 passed meanwhile.
    const std::string early = prefix + nextEightOClock(before, week - 1) + "\"";
    const std::string late = prefix + nextEightOClock(after, week - 1) + "\"";
    EXPECT_TRUE(log.find(early) != std::string::npos || log.find(late) != std::string::npos)
        << "week " << week << " expected " << early;
  }
}

TEST_F(WeekdayE2ETest, AnAddWithARefusedExpressionIsLoggedWithItsReason) {
  json refused = weeklyFlow(8);
  ASSERT_TRUE(stack_->Publish("scheduleFlow/pw/add", refused.dump()));
  EXPECT_TRUE(service_->WaitForLog(R"(项目 pw 流程 w8 注册失败: day-of-week field \"8\": 8 is out of range 1-7)", 20s));
}
}  // namespace
}  // namespace kestrune::e2e
