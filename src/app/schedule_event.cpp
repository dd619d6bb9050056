/*
 * Turns a split topic and its payload into either a typed event or a reason and log level for
 * dropping it. The checks go from cheap to costly: part count, kind, project id, and only for an
 * added flow the JSON payload and its settings. Each failure returns at once, so a caller gets an
 * event only when every check for its kind has passed.
 */
#include "src/app/schedule_event.h"

#include "src/base/header_value.h"
#include "src/base/json.h"
#include "src/base/printf.h"
#include "src/flow/event_settings.h"

namespace kestrune::bll {
namespace {

ParsedEvent dropped(logger::Level level, std::string reason) { return {std::nullopt, std::move(reason), level}; }

// A refused topic can be as long as the broker allows; the log gets its head
// and its length, cut at a character boundary.
std::string shownTopic(std::string_view topic) {
  constexpr size_t kShown = 128;
  if (topic.size() <= kShown) return std::string(topic);
  // The byte at the cut is the first one left out. While it is a UTF-8 continuation byte the cut
  // moves back: a three-byte character at bytes 127 to 129 gives a head of 127 bytes.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(topic[cut]) & 0xC0) == 0x80) --cut;
  return base::Sprintf("%s...(共 %d 字节)", topic.substr(0, cut), topic.size());
}

// The id travels as gRPC metadata on every platform call of the registration.
Result<void> checkProjectId(std::string_view id) {
  constexpr std::string_view kKey = "x-request-project";
  if (id.empty()) return Unexpected(Errorf("请求头 %s 的值为空", kKey));
  return base::CheckHeaderValue(kKey, id);
}

Result<nlohmann::json> readFlowData(std::string_view topic, std::string_view payload) {
  auto flow_data = base::ParseJson(payload, "event " + shownTopic(topic));
  if (!flow_data) return flow_data;
  if (!flow_data->is_object()) return Unexpected(Error::New("the event data is not a JSON object"));
  return flow_data;
}
}  // namespace

ParsedEvent ParseScheduleEvent(std::string_view topic, const std::vector<std::string>& parts,
                               std::string_view payload) {
  if (parts.size() < 3) return dropped(logger::Level::kWarning, "解析topic失败，topic长度小于3");
  ScheduleEvent event;
  const std::string& kind = parts.back();
  if (kind == "add") {
    event.kind = ScheduleEvent::Kind::kAdd;
  } else if (kind != "change") {
    return dropped(logger::Level::kError, "");
  }
  // Counted from the end like the kind; the size check above keeps this index in range.
  event.project_id = parts[parts.size() - 2];
  if (auto usable = checkProjectId(event.project_id); !usable) {
    return dropped(logger::Level::kWarning, Errorf("忽略主题 %s 的事件: %s", shownTopic(topic), usable.error()).Text());
  }
  if (event.kind == ScheduleEvent::Kind::kChange) return {std::move(event), "", logger::Level::kError};
  auto flow_data = readFlowData(topic, payload);
  if (!flow_data) return dropped(logger::Level::kError, Errorf("解序列化事件数据失败:%s", flow_data.error()).Text());
  // Missing settings, or settings that are not an object, do not drop the event; the record is
  // then passed on as it was parsed.
  if (flow_data->contains("settings") && (*flow_data)["settings"].is_object()) {
    if (auto ok = flow::NormaliseSettings((*flow_data)["settings"]); !ok) {
      return dropped(logger::Level::kError, ok.error().Text());
    }
  }
  event.flow_data = std::move(*flow_data);
  return {std::move(event), "", logger::Level::kError};
}
}  // namespace kestrune::bll
