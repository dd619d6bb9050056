// Table records: single records through a 60-second memory entry, the shared
// Redis hash "<project>:<table>" and the platform (written back to Redis); a
// table's whole record list through a 60-second memory entry and the platform
// only. Thread-safe; one cache per process, owned by whoever wires the service.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/ttl_cache.h"
#include "src/cache/table_records.h"
#include "src/entitys/table_schema.h"
#include "src/redisdb/client.h"

namespace kestrune::cache {

// A record as the platform stores it: a JSON object whose "id" is the record id.
using Record = nlohmann::json;
using RecordList = std::vector<Record>;

// A record reference: record id (any JSON value) and table id.
struct DataIDTableName {
  nlohmann::json ID;
  std::string TableID;
};
void to_json(nlohmann::json& j, const DataIDTableName& d);
// The list with field names, as errors print it: [{ID:7 TableID:t1} ...].
std::string FormatRefs(const std::vector<DataIDTableName>& refs);

// The query of a table's records: only the projection, every property of the
// schema and every entry of its function list with 1; empty: no projection.
nlohmann::json RecordQuery(const entitys::TableSchema& schema);

class TableDataCache {
 public:
  // Lifetimes run on `now`.
  explicit TableDataCache(base::Now now = base::SystemNow);

  // One record; ids 5 and "5" are one record. A Redis value "null" is an empty
  // record. Errors, nothing cached on any: "查询内存数据库错误,%s" (Redis failed:
  // the platform is not asked then), "查询接口错误,%s", "更新内存数据库错误,%s",
  // "解序列化工作表记录错误,%s".
  [[nodiscard]] Result<Record> Get(const Context& ctx, redisdb::Client& redis, TableRecords& records,
                                   std::string_view project, std::string_view table_id, const nlohmann::json& id);
  // The records in list order; the first failure ends the list and is returned.
  [[nodiscard]] Result<RecordList> GetByList(const Context& ctx, redisdb::Client& redis, TableRecords& records,
                                             std::string_view project, const std::vector<DataIDTableName>& refs);
  // All records of the schema's table; the platform is asked with a context of
  // its own (60 s). A failure gives "按类型查询事件错误,查询接口错误,%s".
  [[nodiscard]] Result<RecordList> GetByTable(TableRecords& records, std::string_view project,
                                              const entitys::TableSchema& schema);
  // HMSET of field `id_text` of "<project>:<table>": "更新缓存数据错误, %v" when
  // Redis fails, "保存数据未成功" when it does not confirm.
  [[nodiscard]] Result<void> set(const Context& ctx, redisdb::Client& redis, std::string_view project,
                                 std::string_view table_id, std::string_view id_text, const std::string& bytes);

 private:
  base::TtlCache<std::string, std::shared_ptr<const Record>> tableDataCache_;
  // Whole lists as JSON text: one text per table costs less than its records.
  base::TtlCache<std::string, std::shared_ptr<const std::string>> tableDataTableNameCache_;
};
}  // namespace kestrune::cache
