// Table schemas, read in up to three steps: a short-lived memory entry (60 s),
// the platform's shared Redis hash "<project>:table", then the platform, whose
// answer is written back to Redis for everyone. Thread-safe; one cache per
// process, owned by whoever wires the service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/ttl_cache.h"
#include "src/cache/table_records.h"
#include "src/entitys/table_schema.h"
#include "src/redisdb/client.h"

namespace kestrune::cache {

using entitys::TableSchema;

// Writes field `id` of the shared hash "<project>:<kind>" with HMSET; a Redis
// failure gives "更新缓存数据错误, %v". The reply is not looked at.
[[nodiscard]] Result<void> Update(const Context& ctx, redisdb::Client& redis, std::string_view project,
                                  std::string_view kind, std::string_view id, const std::string& bytes);

class TableCache {
 public:
  // Lifetimes run on `now`.
  explicit TableCache(base::Now now = base::SystemNow);

  // The schema of table `table_id` into `result`. Errors, nothing cached on any:
  // "查询内存数据库错误,%s" (Redis failed: the platform is not asked then),
  // "查询接口错误,%s", "更新内存数据库错误,%s", "解序列化工作表详情错误,%s".
  // A Redis value "null" counts as missing.
  [[nodiscard]] Result<void> Get(const Context& ctx, redisdb::Client& redis, TableRecords& records,
                                 std::string_view project, std::string_view table_id, TableSchema& result);

 private:
  // Decoded once, shared by every hit; readers copy it.
  base::TtlCache<std::string, std::shared_ptr<const TableSchema>> tableCache_;
};
}  // namespace kestrune::cache
