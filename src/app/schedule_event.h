// A schedule-flow event of the message queue, read once into a typed record:
// topic "scheduleFlow/<project id>/<kind>" split into at most three parts,
// kind "add" (payload: the added flow record) or "change" (payload not read).
// Pure, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/logger/logger.h"

namespace kestrune::bll {

struct ScheduleEvent {
  enum class Kind { kAdd, kChange };
  Kind kind = Kind::kChange;
  std::string project_id;
  nlohmann::json flow_data;  // add: the flow record, its settings normalised; change: null
};

// An event, or why it is dropped.
struct ParsedEvent {
  std::optional<ScheduleEvent> event;
  // Logged at `level` when the event is dropped; empty for a kind this
  // service does not handle, which is dropped silently.
  std::string reason;
  logger::Level level = logger::Level::kError;
};

// Drops, in this order: fewer than three parts (warning "解析topic失败，topic长度小于3");
// a kind other than "add" and "change" (silently); a project id that is empty
// or not fit to travel as request metadata (warning "忽略主题 %s 的事件: %s");
// an "add" payload that is not a JSON object ("解序列化事件数据失败:%s") or
// whose settings cannot be normalised (that error's text).
ParsedEvent ParseScheduleEvent(std::string_view topic, const std::vector<std::string>& parts, std::string_view payload);
}  // namespace kestrune::bll
