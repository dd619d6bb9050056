// Flow lists of a project by flow kind, read from the platform at most once a
// minute. Thread-safe; one cache per process, owned by whoever wires the service.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/byte_budget.h"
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

// What the lists read at once may take by default (see FlowCache).
inline constexpr size_t kListBytes = size_t{512} << 20;

class FlowCache {
 public:
  // Lifetimes run on `now`. The lists read from the platform at once take at
  // most `listBytes` between them, counted by what reading one takes (its
  // reply, simdjson's padded copy and its tape and strings, the text kept):
  // about four times the reply. A read takes what the project's last list
  // took before it asks, and what its reply needs once it has come; past what
  // is left it waits its turn, and one over the whole is read alone.
  explicit FlowCache(base::Now now = base::SystemNow, size_t listBytes = kListBytes);

  // The cached list, or the platform's ("按类型查询流程错误,%s" on failure).
  // Records come without their drawing and extra (entitys::ParseFlowList).
  // Callers get their own list to read or move from: entries never share
  // mutable settings, and no list is copied.
  [[nodiscard]] Result<FlowList> GetByType(FlowRecords& records, std::string_view project_id, std::string_view kind);
  // Drops the list from memory, then deletes the Redis key ("删除缓存数据错误, %v").
  [[nodiscard]] Result<void> TriggerDeleteType(const Context& ctx, redisdb::Client& redis, std::string_view project_id,
                                               std::string_view kind);
  // Reads waiting for room to read their list in.
  size_t ReadsWaiting() const { return reading_.Waiting(); }

 private:
  [[nodiscard]] Result<FlowList> getByType(FlowRecords& records, std::string_view project_id, std::string_view kind);

  // Lists are kept as JSON text: decoded records cost several times the memory,
  // and a hit, which decodes the text again, is rare (a rebuild drops the list
  // before it reads).
  base::TtlCache<std::string, std::shared_ptr<const std::string>> flowTypeCache_;
  base::ByteBudget reading_;
  // What each key's last read took, taken ahead of its next reply: a burst of
  // rebuilds of large lists does not have every reply arrive at once.
  std::mutex lastMu_;
  std::unordered_map<std::string, size_t> lastCost_;
};
}  // namespace kestrune::cache
