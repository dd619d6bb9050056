#include "src/entitys/flow_schema.h"

#include <fmt/format.h>

namespace kestrune::entitys {
namespace {

[[noreturn]] void wrongType(std::string_view key, const nlohmann::json& v, std::string_view want) {
  throw nlohmann::json::type_error::create(
      302, fmt::format("cannot unmarshal {} into field FlowSchema.{} of type {}", v.type_name(), key, want), &v);
}

// Each reader leaves the member alone when the key is absent or null, as a
// JSON decoder into an existing record does.
void readText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) wrongType(key, *it, "string");
  out = it->get<std::string>();
}

void readTruth(const nlohmann::json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  if (!it->is_boolean()) wrongType(key, *it, "bool");
  out = it->get<bool>();
}

void readObject(const nlohmann::json& j, const char* key, nlohmann::json& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_null() && !it->is_object()) wrongType(key, *it, "map");
  out = *it;
}

void readObjectList(const nlohmann::json& j, const char* key, nlohmann::json& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_null()) {
    if (!it->is_array()) wrongType(key, *it, "list of maps");
    for (const auto& e : *it) {
      if (!e.is_null() && !e.is_object()) wrongType(key, e, "map");
    }
  }
  out = *it;
}

nlohmann::json truth(const std::optional<bool>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
}  // namespace

void from_json(const nlohmann::json& j, FlowSchema& f) {
  if (j.is_null()) return;
  if (!j.is_object()) wrongType("", j, "FlowSchema");
  readText(j, "id", f.ID);
  readText(j, "name", f.Name);
  readObject(j, "flow", f.Flow);
  readObject(j, "settings", f.Settings);
  readText(j, "type", f.Type);
  readTruth(j, "disable", f.Disable);
  readTruth(j, "isDelete", f.IsDelete);
  readTruth(j, "invalid", f.Invalid);
  readText(j, "createTime", f.CreateTime);
  readText(j, "modifyTime", f.ModifyTime);
  readText(j, "startTime", f.StartTime);
  readText(j, "endTime", f.EndTime);
  readObject(j, "extra", f.Extra);
  readObjectList(j, "publishFlow", f.PublishFlow);
  readText(j, "status", f.Status);
  readTruth(j, "hasNoPublish", f.HasNoPublish);
}

void to_json(nlohmann::json& j, const FlowSchema& f) {
  j = nlohmann::json{
      {"id", f.ID},
      {"name", f.Name},
      {"flow", f.Flow},
      {"settings", f.Settings},
      {"type", f.Type},
      {"disable", truth(f.Disable)},
      {"isDelete", truth(f.IsDelete)},
      {"invalid", truth(f.Invalid)},
      {"createTime", f.CreateTime},
      {"modifyTime", f.ModifyTime},
      {"startTime", f.StartTime},
      {"endTime", f.EndTime},
      {"extra", f.Extra},
      {"publishFlow", f.PublishFlow},
      {"status", f.Status},
      {"hasNoPublish", truth(f.HasNoPublish)},
  };
}
}  // namespace kestrune::entitys
