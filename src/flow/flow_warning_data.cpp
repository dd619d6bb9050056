// GetTimeoutWarningData: which watched point is off, and the warning data of it.
#include "src/base/json.h"
#include "src/flow/flow_warning.h"
#include "src/logger/logger.h"
#include "src/util/formatx/convert.h"
#include "src/util/timex/time.h"

namespace kestrune::flow {
namespace {
using nlohmann::json;

// One latest value as the data service answers it; a value of the wrong type is refused.
struct LatestData {
  // Kept as JSON so that a number or a text goes into the warning data in its own type; lookups
  // use its text form.
  json ID;
  std::string TagID;
  int64_t Time = 0;
  double Value = 0;
  bool Off = false;
};

// nlohmann::json finds this by argument-dependent lookup when it converts JSON to LatestData, so
// it must stay in the type's namespace.
void from_json(const json& j, LatestData& d) {
  // 302 is the library's own code for a type mismatch, so this can be caught like its other
  // conversion errors.
  if (!j.is_object()) throw json::type_error::create(302, std::string("latest value is ") + j.type_name(), &j);
  d.ID = j.value("id", json());
  // A missing or null key keeps the member's default, while a value of the wrong type makes get_to
  // throw: "off": null reads as false, "off": "yes" is an error.
  auto read = [&j](const char* key, auto& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  read("tagId", d.TagID);
  read("time", d.Time);
  read("value", d.Value);
  read("off", d.Off);
}

// Like listOf, gives a pointer into the JSON passed in, valid only while that lives, and null when
// the key is missing or holds another kind of value.
const json* objectOf(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

const json* listOf(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

using RecordIndex = std::map<std::string, const cache::Record*>;

// Records with a non-null id, by the id's text.
RecordIndex indexRecords(const cache::RecordList& records) {
  // The index points into `records`, so that list must outlive it and not be changed meanwhile.
  RecordIndex index;
  for (const cache::Record& r : records) {
    auto id = r.find("id");
    // emplace keeps the first record when two ids have the same text.
    if (id != r.end() && !id->is_null()) index.emplace(formatx::InterfaceTypeToString(*id), &r);
  }
  return index;
}

// The point chosen, with its record and table.
struct Chosen {
  LatestData point;
  // Not owned: it points into the record list held by GetTimeoutWarningData.
  const cache::Record* record = nullptr;
  std::string table_id;
};

// Sends the query and walks the reply in order, each point logged: the first
// off point that `pick` (id text -> the chosen point's record and table, or
// nothing after logging why) takes. The query's error is returned unchanged.
using Taken = std::pair<const cache::Record*, std::string>;

template <class Pick>
Result<std::optional<Chosen>> firstOff(const Context& ctx, const WarningServices& s, std::string_view project,
                                       const json& query, Pick pick) {
  std::vector<LatestData> reply;
  if (auto posted = s.tables.records->Latest(ctx, project, query, &reply); !posted) {
    return Unexpected(posted.error());
  }
  const logger::Entry log = logger::WithContext(ctx);
  for (LatestData& point : reply) {
    const std::string id = formatx::InterfaceTypeToString(point.ID);
    log.Debugf("id: %s res.Off: %v", id, point.Off);
    if (!point.Off) continue;
    // When `pick` gives nothing the walk goes on, so an off point without a known record does not
    // hide a later one.
    if (std::optional<Taken> taken = pick(log, id)) {
      return Chosen{std::move(point), taken->first, std::move(taken->second)};
    }
  }
  return std::nullopt;
}

// department("3", "dept") gives an object with "id" "3" and "_tableName" "dept".
json department(const json& id, const std::string& table) { return {{"id", id}, {"_tableName", table}}; }

json warningData(const Chosen& c, const json& departments, const base::Now& now) {
  json data = json::object();
  data["time"] = timex::FormatLocal(now());
  data["#$table"] = {{"id", c.table_id}, {"_tableName", "table"}};
  data["#$tableData"] = {{"id", c.point.ID}, {"_tableName", c.table_id}};
  data["type"] = "数据点超时报警";
  data["status"] = "未确认";
  data["processed"] = "未处理";
  data["desc"] = "数据点超时报警";
  data["level"] = "中";
  data["isWarning"] = true;
  // Written after the fixed fields, and the point's value after these, so on equal keys the later
  // one stands.
  for (const auto& [key, value] : departments.items()) data[key] = value;
  data[c.point.TagID] = c.point.Value;
  return data;
}

// The "#$department" entry, or the entries of the caller's department tables.
Result<json> departments(const Context& ctx, const WarningServices& s, std::string_view project, const Chosen& c,
                         const DeptTableIDAndFieldMap& tables, const DeptFieldAndDeptIDMap& fields) {
  auto cols = GetTableSchemaColsNameMap(ctx, s.tables, project, c.table_id);
  if (!cols) return Unexpected(Errorf("工作表 %s 中解析工作表字段失败:%w", c.table_id, cols.error()));
  const json* column = nullptr;
  // Takes the first column, in key order, that the schema ties to departments by either relation;
  // record keys unknown to the schema are passed over. The column is used only when the caller
  // names no department tables.
  for (const auto& [key, value] : c.record->items()) {
    auto it = cols->find(key);
    if (it != cols->end() && (it->second.RelateTo == kDeptMarker || it->second.RelateField == kDeptMarker)) {
      column = &value;
      break;
    }
  }
  json out = json::object();
  // Without caller tables the departments come from the record: a column ["3","5"] gives entries
  // "3" and "5", both of table "dept". A missing column or one that is no array gives an empty
  // object.
  if (tables.empty()) {
    json depts = json::object();
    if (column && column->is_array()) {
      for (const std::string& d : formatx::InterfaceListToStringList(*column)) depts[d] = department(d, "dept");
    }
    out["#$department"] = std::move(depts);
    return out;
  }
  // Joins the two maps by column name: table "t9" with name "owner", and "owner" holding {"7":
  // ...}, give "#$owner" with entry "7" of table "t9". A name without a field entry is left out.
  for (const auto& [table, name] : tables) {
    auto field = fields.find(name);
    if (field == fields.end()) continue;
    json depts = json::object();
    if (field->second.is_object()) {
      for (const auto& [d, _] : field->second.items()) depts[d] = department(d, table);
    }
    out["#$" + name] = std::move(depts);
  }
  // When no name matched, an empty "#$department" keeps the result from having no department entry
  // at all.
  if (out.empty()) out["#$department"] = json::object();
  return out;
}

Result<std::optional<Chosen>> fromTables(const Context& ctx, const WarningServices& s, std::string_view project,
                                         const json& tables, const json& points, cache::RecordList& held) {
  // Tables are tried in listed order with a query each; once a usable off point is found, the
  // later ones are not read.
  for (const json& entry : tables) {
    const std::string* table_id = base::TextOf(entry, "id");
    if (!table_id) continue;
    cache::TableSchema schema;
    if (auto read = s.tables.schemas->Get(ctx, *s.tables.redis, *s.tables.records, project, *table_id, schema); !read) {
      return Unexpected(Errorf("获取当前表 %s 详情失败,%w", *table_id, read.error()));
    }
    auto records = s.tables.data->GetByTable(*s.tables.records, project, schema);
    if (!records) return Unexpected(Errorf("获取当前表 %s 的资产失败,%w", *table_id, records.error()));
    // Replaces the previous table's records, which nothing points to any more. The move must come
    // before indexing, as the index points into `held`.
    held = std::move(*records);
    const RecordIndex index = indexRecords(held);
    json query = json::array();
    for (const json& point : points) {
      const std::string* tag = base::TextOf(point, "id");
      if (!tag) continue;
      // One query entry for each pair of tag and record: two tags over three records give six
      // entries.
      for (const cache::Record& r : held) {
        if (auto id = r.find("id"); id != r.end())
          query.push_back({{"tableId", *table_id}, {"id", *id}, {"tagId", *tag}});
      }
    }
    auto chosen =
        firstOff(ctx, s, project, query, [&](const logger::Entry& log, const std::string& id) -> std::optional<Taken> {
          auto found = index.find(id);
          if (found != index.end()) return Taken{found->second, *table_id};
          log.Errorf("未找到资产(%s)的详情", id);
          return std::nullopt;
        });
    // Both an error and a find end the search; only an empty answer moves on to the next table.
    if (!chosen || *chosen) return chosen;
  }
  return std::nullopt;
}

Result<std::optional<Chosen>> fromRecords(const Context& ctx, const WarningServices& s, std::string_view project,
                                          const json& points, cache::RecordList& held) {
  std::map<std::string, std::string> table_of;  // record id text -> table id
  std::vector<cache::DataIDTableName> refs;
  // Collects which records to fetch. {"id":"temp","tableData":{"id":"r1","table":{"id":"t1"}}}
  // maps r1 to t1 and adds one reference; an entry without a record id or table id is passed over.
  for (const json& point : points) {
    const json* data = objectOf(point, "tableData");
    if (!data || !data->contains("id")) continue;
    const json* table = objectOf(*data, "table");
    const std::string* table_id = table ? base::TextOf(*table, "id") : nullptr;
    if (!table_id) continue;
    // When several points name one record, the last table id stands, while `refs` gets an entry
    // for each point.
    table_of[formatx::InterfaceTypeToString(data->at("id"))] = *table_id;
    refs.push_back({data->at("id"), *table_id});
  }
  auto records = s.tables.data->GetByList(ctx, *s.tables.redis, *s.tables.records, project, refs);
  if (!records) return Unexpected(Errorf("获取资产list %s 失败,%w", cache::FormatRefs(refs), records.error()));
  held = std::move(*records);
  const RecordIndex index = indexRecords(held);
  json query = json::array();
  // A second walk over the same points, this time for the query. The tag matters only here: a
  // point without one has its record fetched but asks for no value.
  for (const json& point : points) {
    const json* data = objectOf(point, "tableData");
    const std::string* tag = base::TextOf(point, "id");
    if (!data || !data->contains("id") || !tag) continue;
    // The table comes from the map rather than from the point, so a point that names no table can
    // still use the one another point gave for the same record.
    auto table = table_of.find(formatx::InterfaceTypeToString(data->at("id")));
    if (table == table_of.end()) continue;
    query.push_back({{"tableId", table->second}, {"id", data->at("id")}, {"tagId", *tag}});
  }
  return firstOff(ctx, s, project, query, [&](const logger::Entry& log, const std::string& id) -> std::optional<Taken> {
    auto found = index.find(id);
    if (found == index.end()) {
      log.Errorf("未找到资产 %s 的详情", id);
      return std::nullopt;
    }
    auto table = table_of.find(id);
    if (table == table_of.end()) {
      log.Errorf("未找到资产 %s 的所属模型", id);
      return std::nullopt;
    }
    return Taken{found->second, table->second};
  });
}
}  // namespace

Result<json> GetTimeoutWarningData(const Context& ctx, const WarningServices& services, std::string_view project_id,
                                   const json& settings, const DeptTableIDAndFieldMap& deptTableIDAndFieldMap,
                                   const DeptFieldAndDeptIDMap& deptFieldAndDeptIDMap) {
  // Settings that are not a timeout rule end in the same expected outcome, which the warning pass
  // logs at debug level only.
  if (!settings.is_object()) return Unexpected(ErrWarningNotHandle());
  const std::string* warning_type = base::TextOf(settings, "warningType");
  const std::string* kind = base::TextOf(settings, "dateType");
  if (!warning_type || *warning_type != "timeout" || !kind) return Unexpected(ErrWarningNotHandle());
  // A static object lets the choice below pass a reference without copying. With kind "table" a
  // missing "dataPoint" is not refused: it gives empty queries, whereas "tableData" cannot do
  // without the list.
  static const json kNoList = json::array();
  const json* points = listOf(settings, "dataPoint");
  cache::RecordList held;  // the chosen record lives here
  Result<std::optional<Chosen>> chosen;
  if (*kind == "table") {
    const json* tables = listOf(settings, "table");
    if (!tables) return Unexpected(ErrWarningNotHandle());
    chosen = fromTables(ctx, services, project_id, *tables, points ? *points : kNoList, held);
  } else if (*kind == "tableData") {
    if (!points) return Unexpected(ErrWarningNotHandle());
    chosen = fromRecords(ctx, services, project_id, *points, held);
  } else {
    return Unexpected(ErrWarningNotHandle());
  }
  // The error must be ruled out before the optional inside is looked at: a failed read is passed
  // on as it is, and no usable off point becomes the expected outcome.
  if (!chosen) return Unexpected(chosen.error());
  if (!*chosen) return Unexpected(ErrWarningNotHandle());
  // Refers into `chosen`, whose record points into `held`; both live until this function returns.
  const Chosen& c = **chosen;
  auto depts = departments(ctx, services, project_id, c, deptTableIDAndFieldMap, deptFieldAndDeptIDMap);
  if (!depts) return Unexpected(depts.error());
  json data = warningData(c, *depts, services.now);
  // The two kinds differ in shape: "table" returns the bare warning data, while "tableData" puts
  // it under the record's id, so record r1 gives {"r1": {...}}.
  if (*kind == "table") return data;
  return json{{formatx::InterfaceTypeToString(c.point.ID), std::move(data)}};
}
}  // namespace kestrune::flow
