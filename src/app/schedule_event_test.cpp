/*
 * Checks how a topic and its payload become either a ScheduleEvent or a drop with a log level and
 * a reason. Each table row is split by mq::SplitN and handed to ParseScheduleEvent together with
 * the whole topic and the payload. The first test compares the kind, project and flow data of
 * usable events, the second the reasons of dropped ones.
 */
#include "src/app/schedule_event.h"

#include <gtest/gtest.h>

#include "src/mq/topic.h"
#include "tests/support/local_zone.h"

namespace kestrune::bll {
namespace {

KESTRUNE_PIN_ZONE("Asia/Shanghai");

using logger::Level;

TEST(ParseScheduleEventTest, UsableEvents) {
  struct Case {
    std::string topic, payload;
    ScheduleEvent::Kind kind;
    std::string project_id;
    const char* flow_data;  // null for a change
  };
  // An hms of "08:30" keeps its text and gains the numbers minute 8 and second 30. A string
  // endTime, or a settings that is not an object, passes through unchanged.
  const Case cases[] = {
      {"scheduleFlow/p1/change", "not read", ScheduleEvent::Kind::kChange, "p1", nullptr},
      {"scheduleFlow/p1/add", R"({"id":"f1"})", ScheduleEvent::Kind::kAdd, "p1", R"({"id":"f1"})"},
      {"scheduleFlow/p-2_x.y/add", R"({"id":"f1","settings":{"startTime":{"hms":"08:30"}}})", ScheduleEvent::Kind::kAdd,
       "p-2_x.y", R"({"id":"f1","settings":{"startTime":{"hms":"08:30","minute":8,"second":30}}})"},
      {"scheduleFlow/p1/add", R"({"settings":{"endTime":"2024-05-01T08:00:00+08:00"}})", ScheduleEvent::Kind::kAdd,
       "p1", R"({"settings":{"endTime":"2024-05-01T08:00:00+08:00"}})"},
      {"scheduleFlow/p1/add", R"({"settings":"not an object"})", ScheduleEvent::Kind::kAdd, "p1",
       R"({"settings":"not an object"})"},
  };
  for (const Case& c : cases) {
    // The limit of 3 leaves further slashes in the last part.
    const ParsedEvent got = ParseScheduleEvent(c.topic, mq::SplitN(c.topic, "/", 3), c.payload);
    // Must be an ASSERT: the checks below dereference the optional.
    ASSERT_TRUE(got.event.has_value()) << c.topic << ": " << got.reason;
    EXPECT_EQ(got.event->kind, c.kind) << c.topic;
    EXPECT_EQ(got.event->project_id, c.project_id) << c.topic;
    // A null pointer stands for JSON null, so the change row also proves that its payload "not
    // read" was not parsed. Comparing parsed values makes key order irrelevant.
    const nlohmann::json want = c.flow_data ? nlohmann::json::parse(c.flow_data) : nlohmann::json();
    EXPECT_EQ(got.event->flow_data, want) << c.topic << " " << c.payload;
  }
}

TEST(ParseScheduleEventTest, DroppedEvents) {
  struct Case {
    std::string topic, payload;
    Level level;
    std::string reason;
  };
  // Byte positions count from 1. The long topic has 13 + 4097 + 7 = 4117 bytes and is shown up to
  // byte 128, that is 13 + 115. With 114 p's the head stops at 127, because the next character
  // takes three bytes.
  const Case cases[] = {
      {"scheduleFlow/p1", "", Level::kWarning, "解析topic失败，topic长度小于3"},
      {"scheduleFlow", "", Level::kWarning, "解析topic失败，topic长度小于3"},
      {"scheduleFlow/p1/f9/change", "", Level::kError, ""},
      {"scheduleFlow/p1/delete", "", Level::kError, ""},
      {"scheduleFlow//add", "{}", Level::kWarning,
       "忽略主题 scheduleFlow//add 的事件: 请求头 x-request-project 的值为空"},
      {"scheduleFlow/é/change", "", Level::kWarning,
       "忽略主题 scheduleFlow/é/change 的事件: 请求头 x-request-project 的值含有不可发送的字节 0xc3 (第 1 字节)"},
      {"scheduleFlow/p\t1/add", "{}", Level::kWarning,
       "忽略主题 scheduleFlow/p\t1/add 的事件: 请求头 x-request-project 的值含有不可发送的字节 0x09 (第 2 字节)"},
      {"scheduleFlow/" + std::string(4097, 'p') + "/change", "", Level::kWarning,
       "忽略主题 scheduleFlow/" + std::string(115, 'p') +
           "...(共 4117 字节) 的事件: 请求头 x-request-project 的值过长: 4097 字节, 上限 4096 字节"},
      // The shown head never ends inside a character.
      {"scheduleFlow/" + std::string(114, 'p') + "项目/change", "", Level::kWarning,
       "忽略主题 scheduleFlow/" + std::string(114, 'p') +
           "...(共 140 字节) 的事件: 请求头 x-request-project 的值含有不可发送的字节 0xe9 (第 115 字节)"},
      {"scheduleFlow/p1/add", "[1]", Level::kError, "解序列化事件数据失败:the event data is not a JSON object"},
      {"scheduleFlow/p1/add", R"({"settings":{"startTime":{"hms":"08:xx"}}})", Level::kError,
       R"(时分秒字符串转数字失败:strconv.Atoi: parsing "xx": invalid syntax)"},
  };
  for (const Case& c : cases) {
    const ParsedEvent got = ParseScheduleEvent(c.topic, mq::SplitN(c.topic, "/", 3), c.payload);
    EXPECT_FALSE(got.event.has_value()) << c.topic;
    EXPECT_EQ(got.reason, c.reason) << c.topic;
    // An empty reason means a drop that logs nothing, so the level in those rows is not compared.
    if (!c.reason.empty()) {
      EXPECT_EQ(got.level, c.level) << c.topic;
    }
  }
  // A broken payload carries the parser's own words.
  const ParsedEvent broken = ParseScheduleEvent("scheduleFlow/p1/add", {"scheduleFlow", "p1", "add"}, "{broken");
  EXPECT_TRUE(broken.reason.starts_with("解序列化事件数据失败:[json.exception.parse_error.101]")) << broken.reason;
}
}  // namespace
}  // namespace kestrune::bll
