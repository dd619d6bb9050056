/*
 * Builds the self-contained entry a firing works from, moving a record's texts and dumping its
 * JSON trees to strings, and decides whether an entry's year rules admit a year.
 */
#include "src/flow/schedule_entry.h"

#include <algorithm>

namespace kestrune::flow {
namespace {

// "" for null. Records come through a JSON parse, so their strings are valid
// UTF-8; replacing only keeps a hand-made record from throwing here.
std::string textOf(const nlohmann::json& value) {
  return value.is_null() ? "" : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ScheduleEntry NewScheduleEntry(ScheduleEntry::Path path, std::string_view project_id, FlowSchema record,
                               ScheduleCron cron, nlohmann::json event_settings) {
  ScheduleEntry e;
  e.path = path;
  e.project_id = std::string(project_id);
  e.id = std::move(record.ID);
  e.name = std::move(record.Name);
  e.startTime = std::move(record.StartTime);
  e.settings = textOf(record.Settings);
  e.publishFlow = textOf(record.PublishFlow);
  e.eventSettings = textOf(event_settings);
  e.cron = std::move(cron);
  // Only the first non-empty time is tried. An unreadable change time leaves `since` unset instead
  // of falling back to the creation time, which would let a catch-up reach back before the change.
  for (const std::string* text : {&record.ModifyTime, &record.CreateTime}) {
    if (text->empty()) continue;
    if (auto t = timex::ConvertStringToTime(*text)) e.since = std::chrono::floor<std::chrono::seconds>(*t);
    break;
  }
  return e;
}

bool YearAllows(const ScheduleCron& cron, int year) {
  const auto& years = cron.yearCronList;
  if (years.empty()) return true;
  // Both ends are included: {2024, 2026} admits 2024 to 2026. A range without exactly two numbers
  // restricts nothing.
  if (cron.isDashRange) return years.size() != 2 || (years[0] <= year && year <= years[1]);
  if (!cron.isDotRange) return true;
  return std::find(years.begin(), years.end(), year) != years.end();
}

}  // namespace kestrune::flow
