#include "src/cache/flow_cache.h"

#include <optional>

#include "src/base/json.h"
#include "src/entitys/flow_list.h"
#include "src/logger/logger.h"

namespace kestrune::cache {
namespace {
constexpr auto kListLifetime = std::chrono::seconds(60);
// What reading a list takes per byte of its reply: the reply, simdjson's padded
// copy, its tape and strings, and the text kept for the cache.
constexpr size_t kReadCostPerByte = 4;

// The cached text decoded again; nothing if it does not decode (then the
// platform is asked).
std::optional<FlowList> decodeCached(const std::string& text) {
  try {
    return entitys::ParseFlowList(text);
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

FlowCache::FlowCache(base::Now now, size_t listBytes)
    : flowTypeCache_(std::chrono::seconds(300), std::chrono::seconds(600), std::move(now)), reading_(listBytes) {}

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
  // The reply's text is what the cache keeps: taken as it came, it need not be
  // written out again from the decoded tree.
  FlowList list;
  std::string text;
  std::vector<std::string> tooDeep;
  const std::string key = GetKey(project_id, kind);
  size_t cost = 0;
  {
    std::lock_guard lock(lastMu_);
    if (const auto it = lastCost_.find(key); it != lastCost_.end()) cost = it->second;
  }
  base::ByteBudget::Grant grant = reading_.Take(cost);
  auto decode = apiclient::Destination::OfText([&](std::string_view reply) -> Result<void> {
    cost = kReadCostPerByte * reply.size();
    grant.Resize(cost);
    try {
      list = entitys::ParseFlowList(reply, &tooDeep);
    } catch (const std::exception& e) {
      return Unexpected(Error::New(e.what()));
    }
    text = reply;
    return {};
  });
  auto read = records.Query(Context::Background(), project_id, query, std::move(decode));
  grant.Release();
  if (!read) return Unexpected(Errorf("查询接口错误,%s", read.error()));
  {
    std::lock_guard lock(lastMu_);
    lastCost_[key] = cost;
  }
  // Logged once per read from the platform; the cached text leaves them out again silently.
  for (const std::string& id : tooDeep) {
    logger::Errorf("%s, left out", base::TooDeep(base::Sprintf("flow %s in the list of project %s", id, project_id)));
  }
  if (!text.empty()) {
    flowTypeCache_.SetFor(key, std::make_shared<const std::string>(std::move(text)), kListLifetime);
  }
  return list;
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
