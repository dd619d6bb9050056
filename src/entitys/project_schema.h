// The project record; only ID is used by this service.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kestrune::entitys {

struct ProjectSchema {
  std::string ID;
  std::string Name;
  bool Status = false;
  bool HasSSO = false;
};

// Nothing here throws for a wrong type: a value that is no object, or a member of another type, is
// passed over. {"id":5,"name":"n"} sets Name and leaves ID as it was.
inline void from_json(const nlohmann::json& j, ProjectSchema& p) {
  if (!j.is_object()) return;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) p.ID = it->get<std::string>();
  if (auto it = j.find("name"); it != j.end() && it->is_string()) p.Name = it->get<std::string>();
  if (auto it = j.find("status"); it != j.end() && it->is_boolean()) p.Status = it->get<bool>();
  if (auto it = j.find("hasSSO"); it != j.end() && it->is_boolean()) p.HasSSO = it->get<bool>();
}
}  // namespace kestrune::entitys
