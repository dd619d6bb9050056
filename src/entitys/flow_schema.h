// FlowSchema: a flow record as the platform stores it and as an "add" event
// carries it. Every key may be missing; optional truths count as false when
// absent. Decoding refuses values of the wrong JSON type, as the platform's
// own decoder does.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrune::entitys {

inline constexpr std::string_view kScheduleFlowType = "计划事件";
inline constexpr std::string_view kWarningFlowType = "报警事件";

struct FlowSchema {
  std::string ID;
  std::string Name;
  nlohmann::json Flow;      // object or null
  nlohmann::json Settings;  // object or null
  std::string Type;
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  std::optional<bool> Invalid;
  std::string CreateTime;
  std::string ModifyTime;
  std::string StartTime;
  std::string EndTime;
  nlohmann::json Extra;        // object or null
  nlohmann::json PublishFlow;  // list of objects or null
  std::string Status;
  std::optional<bool> HasNoPublish;
};

// Throws nlohmann::json::type_error for a value of the wrong type (callers go
// through CopyByJson or apiclient::Destination, which turn it into an Error).
void from_json(const nlohmann::json& j, FlowSchema& f);
// The same, moving the members out of `j` instead of copying them (what is
// left of `j` is unspecified).
void from_json(nlohmann::json&& j, FlowSchema& f);
void to_json(nlohmann::json& j, const FlowSchema& f);
}  // namespace kestrune::entitys
