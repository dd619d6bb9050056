/*
 * Holds the whole seed as one JSON document and answers reads and changes from it under a mutex.
 * The seed's shape is checked before a Store is built from it, so the methods can walk from "data"
 * to project to kind to list. Reads hand out copies, or a query result worked out while the lock
 * is held. Changes edit the document in memory, and nothing here writes them back to the file.
 */
#include "tools/platform-sim/store.h"

#include <algorithm>

#include <fstream>
#include <sstream>

#include "tools/platform-sim/query.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// The kinds whose value must be a list of objects. "records" is absent because it is an object of
// lists by table, checked separately; a kind named in neither place passes unchecked.
const char* const kKinds[] = {"flow", "table", "user", "dept", "systemVariable", "dataLatest"};

// `where` is the path shown in the error, as in "seed data.p1.user: want a list". An empty list
// passes.
[[nodiscard]] Result<void> checkList(const json& value, const std::string& where) {
  if (!value.is_array()) return Unexpected(Errorf("seed %s: want a list", where));
  for (const json& item : value) {
    if (!item.is_object()) return Unexpected(Errorf("seed %s: want a list of objects", where));
  }
  return {};
}

[[nodiscard]] Result<void> checkProject(const std::string& id, const json& data) {
  if (!data.is_object()) return Unexpected(Errorf("seed data.%s: want an object", id));
  for (const char* kind : kKinds) {
    if (!data.contains(kind)) continue;
    if (auto ok = checkList(data[kind], "data." + id + "." + kind); !ok) return ok;
  }
  if (!data.contains("records")) return {};
  if (!data["records"].is_object()) {
    return Unexpected(Errorf("seed data.%s.records: want an object of lists", id));
  }
  for (const auto& [table, list] : data["records"].items()) {
    if (auto ok = checkList(list, "data." + id + ".records." + table); !ok) return ok;
  }
  return {};
}

// Each part is optional, so {} is a valid seed; the first fault found ends the check.
[[nodiscard]] Result<void> checkSeed(const json& seed) {
  if (!seed.is_object()) return Unexpected(Error::New("seed: want a JSON object"));
  for (const char* part : {"credentials", "projects"}) {
    if (!seed.contains(part)) continue;
    if (auto ok = checkList(seed[part], part); !ok) return ok;
  }
  if (!seed.contains("data")) return {};
  if (!seed["data"].is_object()) return Unexpected(Error::New("seed data: want an object"));
  for (const auto& [id, data] : seed["data"].items()) {
    if (auto ok = checkProject(id, data); !ok) return ok;
  }
  return {};
}

// Returns a pointer into the list, good only until the list changes, so callers hold the lock or
// own the copy. Stored ids go through IdText and are compared as text; the first match wins.
json* findById(json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (json& record : list) {
    if (record.contains("id") && IdText(record["id"]) == id) return &record;
  }
  return nullptr;
}
}  // namespace

Result<Store> Store::FromJson(const json& seed) {
  if (auto ok = checkSeed(seed); !ok) return Unexpected(ok.error());
  return Store(seed);
}

Result<json> ReadJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Unexpected(Errorf("cannot read %s", path));
  std::stringstream text;
  text << in.rdbuf();
  // The false turns off exceptions: bad text, an empty file included, gives a discarded value,
  // which is tested next.
  json value = json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) return Unexpected(Errorf("%s is not JSON", path));
  return value;
}

Result<Store> Store::FromFile(const std::string& path) {
  auto seed = ReadJsonFile(path);
  if (!seed) return Unexpected(seed.error());
  auto store = FromJson(*seed);
  if (!store) return Unexpected(Errorf("seed file %s: %s", path, store.error()));
  return store;
}

// A mutex cannot be moved, so only the document is, and the new store has its own. The source is
// locked against calls still using it; the new object is not yet visible to others.
Store::Store(Store&& other) noexcept {
  std::lock_guard lock(other.mu_);
  seed_ = std::move(other.seed_);
}

std::vector<Credential> Store::Credentials() const {
  std::lock_guard lock(mu_);
  std::vector<Credential> out;
  for (const json& c : seed_.value("credentials", json::array())) {
    out.push_back({c.value("ak", ""), c.value("sk", "")});
  }
  return out;
}

json Store::Projects() const {
  std::lock_guard lock(mu_);
  return seed_.value("projects", json::array());
}

// Takes no lock: the caller must hold mu_ for as long as it uses the pointer. Null means that the
// project, or all of "data", is absent.
const json* Store::projectData(std::string_view project) const {
  auto data = seed_.find("data");
  if (data == seed_.end()) return nullptr;
  auto it = data->find(std::string(project));
  return it == data->end() ? nullptr : &*it;
}

// An unknown project and an unknown kind both give an empty list, so callers cannot tell them
// apart.
json Store::Collection(std::string_view kind, std::string_view project) const {
  std::lock_guard lock(mu_);
  const json* data = projectData(project);
  if (data == nullptr) return json::array();
  return data->value(std::string(kind), json::array());
}

Result<QueryResult> Store::Query(std::string_view kind, std::string_view project, const json& query) const {
  // Stands in for a missing list, so the query still goes through ApplyQuery. Being const like
  // *list, it lets the choice below bind without copying the stored list.
  static const json kNone = json::array();
  std::lock_guard lock(mu_);
  const json* data = projectData(project);
  if (data == nullptr) return ApplyQuery(kNone, query);
  auto list = data->find(std::string(kind));
  return ApplyQuery(list == data->end() ? kNone : *list, query);
}

// Collection takes the lock and returns a copy, so the record found is a snapshot; changing it
// does not touch the store.
std::optional<json> Store::Find(std::string_view kind, std::string_view project, std::string_view id) const {
  json list = Collection(kind, project);
  const json* record = findById(list, id);
  if (record == nullptr) return std::nullopt;
  return *record;
}

std::optional<json> Store::Update(std::string_view kind, std::string_view project, std::string_view id,
                                  const json& changes) {
  std::lock_guard lock(mu_);
  // Tested first because operator[] below would create a missing project.
  if (projectData(project) == nullptr) return std::nullopt;
  json& data = seed_["data"][std::string(project)];
  auto list = data.find(std::string(kind));
  if (list == data.end()) return std::nullopt;
  json* record = findById(*list, id);
  if (record == nullptr) return std::nullopt;
  // Merges at the top level only: a given key is replaced whole and the others stay. Adding
  // {"invalid": true} to a flow keeps its name, and a null value is stored as null, not taken as a
  // removal.
  for (const auto& [key, value] : changes.items()) (*record)[key] = value;
  return *record;
}

bool Store::Insert(std::string_view kind, std::string_view project, const json& record) {
  std::lock_guard lock(mu_);
  // Here creating is wanted: operator[] adds a missing project or kind as null, which then becomes
  // an empty list.
  json& list = seed_["data"][std::string(project)][std::string(kind)];
  if (list.is_null()) list = json::array();
  // A record with the same id stays as it is, and false tells the caller that nothing was added.
  if (findById(list, IdText(record.value("id", json()))) != nullptr) return false;
  list.push_back(record);
  return true;
}

bool Store::Remove(std::string_view kind, std::string_view project, std::string_view id) {
  std::lock_guard lock(mu_);
  auto data = seed_.find("data");
  // Each level is tested before operator[] is used, so a failed removal creates nothing.
  if (data == seed_.end() || !data->contains(std::string(project))) return false;
  json& lists = (*data)[std::string(project)];
  if (!lists.is_object() || !lists.contains(std::string(kind)) || !lists[std::string(kind)].is_array()) return false;
  json& list = lists[std::string(kind)];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->is_object() && IdText(it->value("id", json())) == id) {
      // Erasing invalidates the iterator, so the loop must end here; only the first match goes.
      list.erase(it);
      return true;
    }
  }
  return false;
}

// Has three outcomes: the stored records, an empty list for a table that has a schema but no
// records, and nullopt for an unknown table.
std::optional<json> Store::Records(std::string_view project, std::string_view table) const {
  std::lock_guard lock(mu_);
  const json* data = projectData(project);
  if (data == nullptr) return std::nullopt;
  auto records = data->find("records");
  if (records != data->end() && records->contains(std::string(table))) {
    return (*records)[std::string(table)];
  }
  // A copy, since findById takes a mutable list and the data here is const.
  json schemas = data->value("table", json::array());
  if (findById(schemas, table) != nullptr) return json::array();
  return std::nullopt;
}

json Store::Latest(std::string_view project) const { return Collection("dataLatest", project); }

Result<json> Store::SetLatest(std::string_view project, const json& point, const json& changes) {
  // Both arguments are checked before anything is locked or created, so a refused call leaves the
  // store as it was.
  if (!point.is_object() || !point.contains("tableId") || !point.contains("id") || !point.contains("tagId")) {
    return Unexpected(Error::New("a point needs tableId, id and tagId"));
  }
  if (!changes.is_object()) return Unexpected(Error::New("changes must be an object"));
  std::lock_guard lock(mu_);
  json& list = seed_["data"][std::string(project)]["dataLatest"];
  if (!list.is_array()) list = json::array();
  // A point is identified by all three keys. tableId and tagId are compared as JSON values, so 7
  // and "7" differ, while id is compared through IdText.
  auto same = [&point](const json& p) {
    return p.is_object() && p.value("tableId", json()) == point["tableId"] &&
           p.value("tagId", json()) == point["tagId"] && IdText(p.value("id", json())) == IdText(point["id"]);
  };
  auto it = std::find_if(list.begin(), list.end(), same);
  if (it == list.end()) {
    // A new point starts with "off" false, and the changes are applied afterwards, so they may
    // override it.
    list.push_back({{"tableId", point["tableId"]}, {"id", point["id"]}, {"tagId", point["tagId"]}, {"off", false}});
    // push_back may move the elements, so the iterator is taken afresh.
    it = list.end() - 1;
  }
  for (const auto& [key, value] : changes.items()) (*it)[key] = value;
  return *it;
}
}  // namespace kestrune::platformsim
