/*
 * Turns a JSON flow record into a FlowSchema and back. Both decoding overloads run one template,
 * and whether its source is const settles in the end if a member is copied or moved. Members are
 * read in a fixed order and the first of the wrong type throws, so that order decides which error
 * a caller sees, and members read before it are already written.
 */
#include "src/entitys/flow_schema.h"

#include <type_traits>
#include <utility>

#include "src/entitys/wrong_type.h"

namespace kestrune::entitys {
namespace {

// Each reader leaves the member alone when the key is absent or null, as a
// JSON decoder into an existing record does. `J` is const for a borrowed value
// (members are copied) and mutable for one the caller gave up (members are moved).
template <class J>
void take(J& from, std::string& out) {
  if constexpr (std::is_const_v<J>) {
    out = from.template get<std::string>();
  } else {
    // get_ref gives the string inside the JSON value, so its buffer is moved. It throws for
    // another type, which is why readText checks first.
    out = std::move(from.template get_ref<std::string&>());
  }
}

template <class J>
void take(J& from, nlohmann::json& out) {
  if constexpr (std::is_const_v<J>) {
    out = from;
  } else {
    out = std::move(from);
  }
}

template <class J>
void readText(J& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) WrongType("FlowSchema", key, *it, "string");
  take(*it, out);
}

template <class J>
void readTruth(J& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    // An explicit null clears a truth already held, while an absent key keeps it.
    out.reset();
    return;
  }
  if (!it->is_boolean()) WrongType("FlowSchema", key, *it, "bool");
  out = it->template get<bool>();
}

template <class J>
void readObject(J& j, const char* key, nlohmann::json& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // Null passes the check and is stored, so it replaces an object held before.
  if (!it->is_null() && !it->is_object()) WrongType("FlowSchema", key, *it, "map");
  take(*it, out);
}

template <class J>
void readObjectList(J& j, const char* key, nlohmann::json& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_null()) {
    if (!it->is_array()) WrongType("FlowSchema", key, *it, "list of maps");
    // The elements are checked before the list is taken, so a refused list leaves `out` untouched:
    // [{"id":"n"},null,3] passes the null and throws at the 3.
    for (const auto& e : *it) {
      if (!e.is_null() && !e.is_object()) WrongType("FlowSchema", key, e, "map");
    }
  }
  take(*it, out);
}

template <class J>
void decode(J& j, FlowSchema& f) {
  if (j.is_null()) return;
  if (!j.is_object()) WrongType("FlowSchema", "", j, "FlowSchema");
  // For {"status":1,"name":7} the error names "name", because it is read before "status".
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

nlohmann::json truth(const std::optional<bool>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
}  // namespace

void from_json(const nlohmann::json& j, FlowSchema& f) { decode(j, f); }

// A named rvalue reference is an lvalue, so J becomes the non-const json and take moves.
void from_json(nlohmann::json&& j, FlowSchema& f) { decode(j, f); }

void to_json(nlohmann::json& j, const FlowSchema& f) {
  // Empty members are written too: an empty text as "" and an unset truth as null.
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
