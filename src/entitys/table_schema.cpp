/*
 * Converts table schemas between JSON and TableSchema. Decoding treats an absent key and a null
 * alike, checks the type of what is left and throws at the first mismatch in reading order, with
 * earlier members already stored. Encoding leaves empty members out, so an empty text or list
 * cannot be told from a missing one afterwards.
 */
#include "src/entitys/table_schema.h"

#include "src/entitys/wrong_type.h"

namespace kestrune::entitys {
namespace {
using nlohmann::json;

// Null or absent leaves the member as it is.
const json* member(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

void readText(const json& j, const char* key, std::string& out) {
  if (const json* v = member(j, key)) {
    if (!v->is_string()) WrongType("TableSchema", key, *v, "string");
    out = v->get<std::string>();
  }
}

void readValue(const json& j, const char* key, json& out, json::value_t want) {
  if (const json* v = member(j, key)) {
    // The match is exact, and the callers ask just for object or array, which is why the error
    // text chooses between two names.
    if (v->type() != want)
      WrongType("TableSchema", key, *v, want == json::value_t::array ? "[]interface {}" : "map[string]interface {}");
    out = *v;
  }
}

void readTexts(const json& j, const char* key, std::vector<std::string>& out) {
  if (const json* v = member(j, key)) {
    if (!v->is_array()) WrongType("TableSchema", key, *v, "[]string");
    // The old list goes only once the value is known to be an array. A bad element still leaves a
    // partial list: ["a",1] stores "a", then throws.
    out.clear();
    for (const json& e : *v) {
      if (!e.is_string()) WrongType("TableSchema", key, e, "string");
      out.push_back(e.get<std::string>());
    }
  }
}

void putText(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putValue(json& j, const char* key, const json& v) {
  // Only null counts as empty here; {} and [] are written.
  if (!v.is_null()) j[key] = v;
}
void putTexts(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
}  // namespace

// The pointer leads into Schema, so it holds only until Schema is changed or destroyed.
const json* TableSchema::Properties() const {
  if (!Schema.is_object()) return nullptr;
  auto it = Schema.find("properties");
  return it != Schema.end() && it->is_object() ? &*it : nullptr;
}

void from_json(const json& j, TableSchema& t) {
  if (j.is_null()) return;
  if (!j.is_object()) WrongType("TableSchema", "", j, "TableSchema");
  constexpr auto kObject = json::value_t::object;
  readText(j, "id", t.ID);
  readText(j, "title", t.Title);
  readValue(j, "schema", t.Schema, kObject);
  readValue(j, "permission", t.Permission, kObject);
  readTexts(j, "dashboardIds", t.DashboardIds);
  readValue(j, "dashboard", t.Dashboard, json::value_t::array);
  readText(j, "createTime", t.CreateTime);
  readValue(j, "creator", t.Creator, kObject);
  readTexts(j, "function", t.Function);
  readValue(j, "catalog", t.Catalog, kObject);
  readValue(j, "defaultProperties", t.DefaultProperties, kObject);
  if (const json* order = member(j, "order")) {
    // Integers pass as well, so 3 is stored as 3.0.
    if (!order->is_number()) WrongType("TableSchema", "order", *order, "float64");
    t.Order = order->get<double>();
  }
  readText(j, "showField", t.ShowField);
  readText(j, "icon", t.Icon);
  readValue(j, "draft", t.Draft, kObject);
  readValue(j, "dataSource", t.DataSource, kObject);
}

void to_json(json& j, const TableSchema& t) {
  // Starting from an object makes a record with nothing set come out as {} and not null.
  j = json::object();
  putText(j, "id", t.ID);
  putText(j, "title", t.Title);
  putValue(j, "schema", t.Schema);
  putValue(j, "permission", t.Permission);
  putTexts(j, "dashboardIds", t.DashboardIds);
  putValue(j, "dashboard", t.Dashboard);
  putText(j, "createTime", t.CreateTime);
  putValue(j, "creator", t.Creator);
  putTexts(j, "function", t.Function);
  putValue(j, "catalog", t.Catalog);
  putValue(j, "defaultProperties", t.DefaultProperties);
  // This tests for presence and not for the value, so an order of 0 is written.
  if (t.Order) j["order"] = *t.Order;
  putText(j, "showField", t.ShowField);
  putText(j, "icon", t.Icon);
  putValue(j, "draft", t.Draft);
  putValue(j, "dataSource", t.DataSource);
}
}  // namespace kestrune::entitys
