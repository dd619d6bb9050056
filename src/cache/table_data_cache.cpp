/*
 * Keeps two separate memory caches of table records. Single records pass through memory, the
 * shared Redis hash and the platform; a list of references is read through that same path, one by
 * one. Whole tables go from the platform straight to memory, as JSON text, and bypass Redis.
 * Neither cache fills the other, so the same record can differ between them. Replies are checked
 * before they are stored, and errors are not cached.
 */
#include "src/cache/table_data_cache.h"

#include "src/base/json.h"
#include "src/redisdb/reply.h"
#include "src/util/formatx/convert.h"

namespace kestrune::cache {
namespace {
constexpr auto kRecordLifetime = std::chrono::seconds(60);
constexpr auto kQueryTimeout = std::chrono::seconds(60);

// A record's bytes: an object, or null (an empty record).
Result<Record> decodeRecord(const std::string& bytes) {
  // Depth is measured on the text, so a value nested too deeply is turned down before a tree is
  // built from it.
  if (base::JsonDepth(bytes) > base::kMaxJsonDepth) {
    return Unexpected(Errorf("解序列化工作表记录错误,%s", base::TooDeep("table record")));
  }
  // With exceptions off, broken text gives a discarded value. That is neither null nor an object,
  // so it falls into the error branch below, which names it "invalid JSON"; a plain 5 is named
  // "number".
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_null()) return Record::object();
  if (!j.is_object()) {
    const char* what = j.is_discarded() ? "invalid JSON" : j.type_name();
    return Unexpected(
        Errorf("解序列化工作表记录错误,%s", std::string("cannot unmarshal ") + what + " into map[string]interface {}"));
  }
  return j;
}

Result<RecordList> decodeList(const std::string& text) {
  auto parsed = base::ParseJson(text, "table records");
  if (!parsed) return Unexpected(parsed.error());
  try {
    return parsed->get<RecordList>();
  } catch (const std::exception& e) {
    return Unexpected(Error::New(e.what()));
  }
}
}  // namespace

void to_json(nlohmann::json& j, const DataIDTableName& d) { j = {{"id", d.ID}, {"tableId", d.TableID}}; }

std::string FormatRefs(const std::vector<DataIDTableName>& refs) {
  std::string out = "[";
  for (const DataIDTableName& r : refs) {
    // The opening bracket makes the length 1, so the first entry gets no space before it. No
    // references give "[]".
    if (out.size() > 1) out += " ";
    out += "{ID:" + formatx::InterfaceTypeToString(r.ID) + " TableID:" + r.TableID + "}";
  }
  return out + "]";
}

// Properties name and dept with function fn give {"project": {"name": 1, "dept": 1, "fn": 1}}. A
// name found in both places is simply set twice. With no names at all the query stays an empty
// object.
nlohmann::json RecordQuery(const entitys::TableSchema& schema) {
  nlohmann::json projection = nlohmann::json::object();
  if (const nlohmann::json* properties = schema.Properties()) {
    for (const auto& [name, _] : properties->items()) projection[name] = 1;
  }
  for (const std::string& name : schema.Function) projection[name] = 1;
  nlohmann::json query = nlohmann::json::object();
  if (!projection.empty()) query["project"] = std::move(projection);
  return query;
}

// `now` is copied into both caches; moving it into the first would leave the second without a
// usable clock.
TableDataCache::TableDataCache(base::Now now)
    : tableDataCache_(std::chrono::minutes(5), std::chrono::minutes(10), now),
      tableDataTableNameCache_(std::chrono::minutes(5), std::chrono::minutes(10), now) {}

Result<void> TableDataCache::set(const Context& ctx, redisdb::Client& redis, std::string_view project,
                                 std::string_view table_id, std::string_view id_text, const std::string& bytes) {
  const std::string key = std::string(project) + ":" + std::string(table_id);
  auto set = redis.HMSet(ctx, key, {redisdb::Value(id_text), redisdb::Value(bytes)});
  if (!set) return Unexpected(Errorf("更新缓存数据错误, %v", set.error()));
  // The command can succeed and still answer false, which counts as a failure here, unlike in the
  // schema cache's Update.
  if (!*set) return Unexpected(Error::New("保存数据未成功"));
  return {};
}

Result<Record> TableDataCache::Get(const Context& ctx, redisdb::Client& redis, TableRecords& records,
                                   std::string_view project, std::string_view table_id, const nlohmann::json& id) {
  // One text serves as the end of the memory key, the Redis field and the platform's id, so 5 and
  // "5" mean the same record: "p1:t1:5" in memory, field "5" of "p1:t1" in Redis.
  const std::string id_text = formatx::InterfaceTypeToString(id);
  const std::string hash = std::string(project) + ":" + std::string(table_id);
  const std::string key = hash + ":" + id_text;
  // Returns a copy, so a caller may change its record without touching the cached one.
  if (auto cached = tableDataCache_.Get(key)) return **cached;
  auto stored = redis.HGet(ctx, hash, id_text);
  if (!stored && !stored.error().Is(redisdb::ErrNil())) {
    return Unexpected(Errorf("查询内存数据库错误,%s", stored.error()));
  }
  Result<Record> record;
  // Any stored value settles the lookup, "null" included; only a missing field goes on to the
  // platform.
  if (stored) {
    record = decodeRecord(*stored);
    if (!record) return record;
  } else {
    auto fetched = records.GetRecord(ctx, project, table_id, id_text);
    if (!fetched) return Unexpected(Errorf("查询接口错误,%s", fetched.error()));
    // Decoded before the write-back: a reply that is no record must not reach the shared cache.
    record = decodeRecord(*fetched);
    if (!record) return record;
    if (auto written = set(ctx, redis, project, table_id, id_text, *fetched); !written) {
      return Unexpected(Errorf("更新内存数据库错误,%s", written.error()));
    }
  }
  // The cache gets its own copy because the record itself goes to the caller.
  tableDataCache_.SetFor(key, std::make_shared<const Record>(*record), kRecordLifetime);
  return record;
}

Result<RecordList> TableDataCache::GetByList(const Context& ctx, redisdb::Client& redis, TableRecords& records,
                                             std::string_view project, const std::vector<DataIDTableName>& refs) {
  RecordList list;
  list.reserve(refs.size());
  for (const DataIDTableName& ref : refs) {
    // Reads run one after another, and the first error discards the list. Records read before it
    // stay cached, and a reference that appears twice is normally answered from memory the second
    // time.
    auto record = Get(ctx, redis, records, project, ref.TableID, ref.ID);
    if (!record) return Unexpected(record.error());
    list.push_back(std::move(*record));
  }
  return list;
}

Result<RecordList> TableDataCache::GetByTable(TableRecords& records, std::string_view project,
                                              const entitys::TableSchema& schema) {
  const std::string key = std::string(project) + ":" + schema.ID;
  // Each hit decodes the text again, so every caller owns its list.
  if (auto cached = tableDataTableNameCache_.Get(key)) return decodeList(**cached);
  // Its own context: the list serves every pass of the next minute, not only the caller's.
  const Context ctx = base::WithTimeout(Context::Background(), kQueryTimeout).ctx;
  RecordList list;
  if (auto read = records.QueryRecords(ctx, project, schema.ID, RecordQuery(schema), &list); !read) {
    return Unexpected(Errorf("按类型查询事件错误,%s", Errorf("查询接口错误,%s", read.error())));
  }
  // Checked before anything is cached: one element that is no object fails the whole table. Null
  // is an error here too, although a single record may be null.
  for (const Record& record : list) {
    if (!record.is_object()) {
      return Unexpected(Errorf("解序列化工作表记录错误,%s", std::string("cannot unmarshal ") + record.type_name() +
                                                                " into map[string]interface {}"));
    }
  }
  std::string text;
  // dump() throws on a string that is not valid UTF-8; the read then fails and nothing is cached.
  try {
    text = nlohmann::json(list).dump();
  } catch (const std::exception& e) {
    return Unexpected(Error::New(e.what()));
  }
  // An empty table is stored as well, so it is not queried again within the minute.
  tableDataTableNameCache_.SetFor(key, std::make_shared<const std::string>(std::move(text)), kRecordLifetime);
  return list;
}
}  // namespace kestrune::cache
