/*
 * Answers from decoded schemas in memory; on a miss, JSON text from Redis or the platform goes
 * through one decoder before anything is stored. Platform text is written to Redis as it came, and
 * the memory entry is set last, so a failed write leaves memory unchanged. No lock spans these
 * steps, so callers that miss the same key together may each go on to Redis or the platform.
 */
#include "src/cache/table_cache.h"

#include "src/base/json.h"
#include "src/redisdb/reply.h"

namespace kestrune::cache {
namespace {
constexpr auto kSchemaLifetime = std::chrono::seconds(60);

std::string join(std::string_view a, std::string_view b) { return std::string(a) + ":" + std::string(b); }

// Broken JSON comes back as an error value and a wrong field type as an exception; both leave with
// the same prefix.
Result<TableSchema> decode(const std::string& bytes) {
  auto parsed = base::ParseJson(bytes, "table schema");
  if (!parsed) return Unexpected(Errorf("解序列化工作表详情错误,%s", parsed.error()));
  try {
    return parsed->get<TableSchema>();
  } catch (const std::exception& e) {
    return Unexpected(Errorf("解序列化工作表详情错误,%s", e.what()));
  }
}
}  // namespace

Result<void> Update(const Context& ctx, redisdb::Client& redis, std::string_view project, std::string_view kind,
                    std::string_view id, const std::string& bytes) {
  if (auto set = redis.HMSet(ctx, join(project, kind), {redisdb::Value(id), redisdb::Value(bytes)}); !set) {
    return Unexpected(Errorf("更新缓存数据错误, %v", set.error()));
  }
  return {};
}

TableCache::TableCache(base::Now now)
    : tableCache_(std::chrono::minutes(5), std::chrono::minutes(10), std::move(now)) {}

Result<void> TableCache::Get(const Context& ctx, redisdb::Client& redis, TableRecords& records,
                             std::string_view project, std::string_view table_id, TableSchema& result) {
  // The memory key is "p1:t1", while in Redis the hash "p1:table" has a field "t1".
  const std::string key = join(project, table_id);
  if (auto cached = tableCache_.Get(key)) {
    result = **cached;
    return {};
  }
  auto stored = redis.HGet(ctx, join(project, "table"), std::string(table_id));
  // ErrNil means that the field is missing, which leads on to the platform; any other error ends
  // the lookup.
  if (!stored && !stored.error().Is(redisdb::ErrNil())) {
    return Unexpected(Errorf("查询内存数据库错误,%s", stored.error()));
  }
  Result<TableSchema> decoded;
  if (stored && *stored != "null") {
    decoded = decode(*stored);
    if (!decoded) return Unexpected(decoded.error());
  } else {
    auto fetched = records.GetSchema(ctx, project, table_id);
    if (!fetched) return Unexpected(Errorf("查询接口错误,%s", fetched.error()));
    // Decoded before the write-back: a reply that is no schema must not reach the shared cache.
    decoded = decode(*fetched);
    if (!decoded) return Unexpected(decoded.error());
    if (auto written = Update(ctx, redis, project, "table", table_id, *fetched); !written) {
      return Unexpected(Errorf("更新内存数据库错误,%s", written.error()));
    }
  }
  // Copied out before the next line moves the schema into the cache. On an error `result` keeps
  // what it had.
  result = *decoded;
  tableCache_.SetFor(key, std::make_shared<const TableSchema>(std::move(*decoded)), kSchemaLifetime);
  return {};
}
}  // namespace kestrune::cache
