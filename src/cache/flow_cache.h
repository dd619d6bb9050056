// Flow lists of a project by flow kind, read from the platform at most once a
// minute. Thread-safe; one cache per process, owned by whoever wires the service.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/ttl_cache.h"
#include "src/cache/flow_records.h"
#include "src/entitys/flow_schema.h"
#include "src/redisdb/client.h"

namespace kestrune::cache {

using FlowList = std::vector<entitys::FlowSchema>;

// "project:kind", also the Redis key of the same list.
std::string GetKey(std::string_view project_id, std::string_view kind);

// The sixteen columns of a stored flow record, each with 1.
const nlohmann::json& FlowProjection();

class FlowCache {
 public:
  // Lifetimes run on `now`.
  explicit FlowCache(base::Now now = base::SystemNow);

  // The cached list, or the platform's ("按类型查询流程错误,%s" on failure).
  // Records come without their drawing and extra (entitys::ParseFlowList).
  // Callers get their own list to read or move from: entries never share
  // mutable settings, and no list is copied.
  [[nodiscard]] Result<FlowList> GetByType(FlowRecords& records, std::string_view project_id, std::string_view kind);
  // Drops the list from memory, then deletes the Redis key ("删除缓存数据错误, %v").
  [[nodiscard]] Result<void> TriggerDeleteType(const Context& ctx, redisdb::Client& redis, std::string_view project_id,
                                               std::string_view kind);

 private:
  [[nodiscard]] Result<FlowList> getByType(FlowRecords& records, std::string_view project_id, std::string_view kind);

  // Lists are kept as JSON text: decoded records cost several times the memory,
  // and a hit, which decodes the text again, is rare (a rebuild drops the list
  // before it reads).
  base::TtlCache<std::string, std::shared_ptr<const std::string>> flowTypeCache_;
};
}  // namespace kestrune::cache
