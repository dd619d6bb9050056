// The simulated platform's records, loaded from a seed and changed by the
// calls that write. Thread-safe.
//
// Seed (JSON object, every key optional):
//   "credentials": [{"ak": "...", "sk": "..."}]      key pairs that get tokens
//   "projects":    [{"id": "p1", "name": ...}]      what the project service lists
//   "data": {"p1": {                                per project, by record kind:
//       "flow": [...], "table": [...], "user": [...], "dept": [...],
//       "systemVariable": [...],                    records with an "id"
//       "records": {"<table id>": [...]},           table records
//       "dataLatest": [{"tableId", "id", "tagId", "time", "value", "off"}]}}
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "tools/platform-sim/query.h"

namespace kestrune::platformsim {
// Reads a whole file as JSON; refuses a missing file and text that is not JSON.
[[nodiscard]] Result<nlohmann::json> ReadJsonFile(const std::string& path);

struct Credential {
  std::string ak, sk;
};

class Store {
 public:
  Store() = default;
  // Refuses a seed whose parts have the wrong shape, naming the part.
  [[nodiscard]] static Result<Store> FromJson(const nlohmann::json& seed);
  [[nodiscard]] static Result<Store> FromFile(const std::string& path);
  Store(Store&& other) noexcept;

  std::vector<Credential> Credentials() const;
  nlohmann::json Projects() const;
  // The records of one kind ("flow", "table", "user", ...) of a project; an
  // empty list when the project or kind has none.
  nlohmann::json Collection(std::string_view kind, std::string_view project) const;
  // The platform's query (query.h) over the records of one kind, under the
  // lock instead of over a copy of the whole list.
  [[nodiscard]] Result<QueryResult> Query(std::string_view kind, std::string_view project,
                                          const nlohmann::json& query) const;
  std::optional<nlohmann::json> Find(std::string_view kind, std::string_view project, std::string_view id) const;
  // Sets the keys of `changes` on the record; returns the changed record, or
  // nullopt when there is no record with that id.
  std::optional<nlohmann::json> Update(std::string_view kind, std::string_view project, std::string_view id,
                                       const nlohmann::json& changes);
  // Adds a record with an "id" to the project's list of `kind` (both made when
  // missing); false, and nothing changed, when a record with that id is there.
  bool Insert(std::string_view kind, std::string_view project, const nlohmann::json& record);
  // Takes the record with that id out of the project's list of `kind`; false
  // when there is none.
  bool Remove(std::string_view kind, std::string_view project, std::string_view id);
  // Table records; nullopt when the project has neither schema nor records
  // for the table.
  std::optional<nlohmann::json> Records(std::string_view project, std::string_view table) const;
  nlohmann::json Latest(std::string_view project) const;
  // The control of the latest values: sets the keys of `changes` ("off",
  // "value", "time") on the project's point `point` ({tableId, id, tagId}; ids
  // 7 and "7" are one), adding the point when it is not there. Refuses a point
  // without those three keys and changes that are not an object.
  [[nodiscard]] Result<nlohmann::json> SetLatest(std::string_view project, const nlohmann::json& point,
                                                 const nlohmann::json& changes);

 private:
  explicit Store(nlohmann::json seed) : seed_(std::move(seed)) {}
  const nlohmann::json* projectData(std::string_view project) const;

  mutable std::mutex mu_;
  nlohmann::json seed_ = nlohmann::json::object();  // guarded by mu_
};
}  // namespace kestrune::platformsim
