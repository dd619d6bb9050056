#include "src/cache/flow_cache.h"

#include <optional>

namespace kestrune::cache {
namespace {
constexpr auto kListLifetime = std::chrono::seconds(60);

// A reply decoded for the caller, plus its JSON text for the cache (empty when
// the reply cannot be written as text, which leaves the list uncached).
struct Fetched {
  FlowList list;
  std::string text;
};

void from_json(nlohmann::json&& j, Fetched& f) {
  try {
    f.text = j.dump();
  } catch (const nlohmann::json::exception&) {
    f.text.clear();
  }
  apiclient::DecodeOwned(std::move(j), f.list);
}

// The cached text decoded again; nothing if it does not decode (then the
// platform is asked).
std::optional<FlowList> decodeCached(const std::string& text) {
  try {
    FlowList list;
    apiclient::DecodeOwned(nlohmann::json::parse(text), list);
    return list;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::string GetKey(std::string_view project_id, std::string_view kind) {
  return std::string(project_id) + ":" + std::string(kind);
}

const nlohmann::json& FlowProjection() {
  static const nlohmann::json projection = [] {
    nlohmann::json p = nlohmann::json::object();
    for (const char* column :
         {"id", "name", "flow", "settings", "type", "disable", "isDelete", "invalid", "createTime", "modifyTime",
          "startTime", "endTime", "extra", "publishFlow", "status", "hasNoPublish"}) {
      p[column] = 1;
    }
    return p;
  }();
  return projection;
}

FlowCache::FlowCache(base::Now now)
    : flowTypeCache_(std::chrono::seconds(300), std::chrono::seconds(600), std::move(now)) {}

Result<FlowList> FlowCache::GetByType(FlowRecords& records, std::string_view project_id, std::string_view kind) {
  if (auto cached = flowTypeCache_.Get(GetKey(project_id, kind))) {
    if (auto list = decodeCached(**cached)) return std::move(*list);
  }
  auto list = getByType(records, project_id, kind);
  if (!list) return Unexpected(Errorf("按类型查询流程错误,%s", list.error()));
  return list;
}

Result<FlowList> FlowCache::getByType(FlowRecords& records, std::string_view project_id, std::string_view kind) {
  const nlohmann::json query = {{"filter", {{"type", std::string(kind)}}}, {"project", FlowProjection()}};
  Fetched fetched;
  if (auto read = records.Query(Context::Background(), project_id, query, &fetched); !read) {
    return Unexpected(Errorf("查询接口错误,%s", read.error()));
  }
  if (!fetched.text.empty()) {
    flowTypeCache_.SetFor(GetKey(project_id, kind), std::make_shared<const std::string>(std::move(fetched.text)),
                          kListLifetime);
  }
  return std::move(fetched.list);
}

Result<void> FlowCache::TriggerDeleteType(const Context& ctx, redisdb::Client& redis, std::string_view project_id,
                                          std::string_view kind) {
  const std::string key = GetKey(project_id, kind);
  flowTypeCache_.Delete(key);
  if (auto deleted = redis.Del(ctx, {key}); !deleted) {
    return Unexpected(Errorf("删除缓存数据错误, %v", deleted.error()));
  }
  return {};
}
}  // namespace kestrune::cache
