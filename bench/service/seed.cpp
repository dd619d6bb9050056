/*
 * Builds the benchmark's seed as one JSON tree, with every value derived from the project name and
 * flow number, so equal arguments give equal seeds. EmptySeed makes the frame, then each
 * AddProject call fills in one project's flows through ScheduleFlow. Adding the same project twice
 * replaces its flows but repeats its entry in the project list.
 */
#include "bench/service/seed.h"

#include <fmt/format.h>

namespace kestrune::servicebench {
namespace {
using nlohmann::json;

// Times of day far from a run of the benchmark would be a guess; instead every
// schedule is daily or rarer, so that a few firings at most fall into a run.
json settingsOf(int i) {
  // For i = 100 this gives 04:04:14, and i % 5 = 0 makes it a daily schedule.
  const int hour = i % 24, minute = (i / 24) % 60, second = (i / 7) % 60;
  switch (i % 5) {
    case 0:
      return {{"type", "day"}, {"startTime", {{"hour", hour}, {"minute", minute}, {"second", second}}}};
    case 1:
      return {{"type", "week"},
              {"startTime", {{"hour", hour}, {"minute", minute}, {"week", std::to_string(1 + i % 7)}}}};
    case 2:
      // Days stop at 28 so that the date exists in every month, February included; the fixed dates
      // below do the same.
      return {{"type", "month"}, {"startTime", {{"hour", hour}, {"day", 1 + i % 28}}}, {"cronInterval", "每月"}};
    case 3:
      // i = 3 gives "0 0 3 * * ? 2024-2035", daily at 03:00:00.
      return {{"cronExpression", fmt::format("{} {} {} * * ? 2024-2035", second, minute, hour)}};
    default:
      return {{"selectType", "fixed"},
              {"startValidTime", fmt::format("2030-{:02}-{:02} 08:00:00", 1 + i % 12, 1 + i % 28)}};
  }
}

// A chain linked by `next`, which the last node lacks. The flow id as prefix keeps node ids
// distinct between flows.
json nodes(const std::string& id) {
  return json::array({{{"id", id + "-start"}, {"type", "schedule"}, {"next", id + "-query"}},
                      {{"id", id + "-query"}, {"type", "query"}, {"table", "table-pump"}, {"next", id + "-notify"}},
                      {{"id", id + "-notify"}, {"type", "notify"}, {"template", "巡检完成"}}});
}
}  // namespace

json ScheduleFlow(const std::string& project, int i) {
  const std::string id = fmt::format("{}-flow-{}", project, i);
  return {{"id", id},
          {"name", fmt::format("计划流程{}", i)},
          {"type", "计划事件"},
          {"status", "published"},
          {"settings", settingsOf(i)},
          {"flow", {{"nodes", nodes(id)}}},
          {"publishFlow", nodes(id)},
          {"createTime", "2026-01-05 09:00:00"},
          {"modifyTime", "2026-01-06 10:30:00"}};
}

void AddProject(json& seed, const std::string& project, int flows, bool listed) {
  json list = json::array();
  for (int i = 0; i < flows; ++i) list.push_back(ScheduleFlow(project, i));
  seed["data"][project]["flow"] = std::move(list);
  if (listed) seed["projects"].push_back({{"id", project}, {"name", project}, {"status", true}});
}

json EmptySeed() {
  // The explicit array keeps this a list holding one key pair.
  return {{"credentials", json::array({{{"ak", kAK}, {"sk", kSK}}})},
          {"projects", json::array()},
          {"data", json::object()}};
}
}  // namespace kestrune::servicebench
