/*
 * Remembers each flow's last start in a mutex-guarded map and, when a client was given, in Redis.
 * Set writes the map first and Redis second; Get reads both, drops times too far ahead and returns
 * the later one. The mutex covers map access alone, so a slow Redis call does not hold up other
 * threads at the map.
 */
#include "src/flow/trigger_times.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "src/logger/logger.h"
#include "src/redisdb/reply.h"

namespace kestrune::flow {
namespace {
// A Redis call of a pass waits at most this long; the local time answers after.
constexpr auto kRedisTimeout = std::chrono::seconds(2);
}  // namespace

TriggerIntervalMap::TriggerIntervalMap(std::shared_ptr<redisdb::Client> redis) : redis_(std::move(redis)) {}

std::string TriggerIntervalMap::Key(std::string_view project_id, std::string_view flow_id) {
  return std::string(project_id) + "|" + std::string(flow_id);
}

std::string TriggerIntervalMap::RedisKey(const std::string& key) { return "kestrune:triggerTime:" + key; }

std::optional<int64_t> TriggerIntervalMap::Get(const Context& ctx, const std::string& key, int64_t now) const {
  auto taken = [&](std::optional<int64_t> t, const char* where) -> std::optional<int64_t> {
    // At now = 1000 a time of 1060 is taken and 1061 is dropped; an absent time passes through
    // unlogged.
    if (!t || *t <= now + kMaxAhead) return t;
    logger::WithContext(ctx).Warnf("%s中流程 %s 的触发时间 %d 晚于现在 %d, 不予采用", where, key, *t, now);
    return std::nullopt;
  };
  // Each source is checked before the two are compared, so a far-ahead Redis value cannot displace
  // a usable local time.
  const auto mine = taken(local(key), "本地"), theirs = taken(shared(ctx, key), "Redis ");
  if (mine && theirs) return std::max(*mine, *theirs);
  return mine ? mine : theirs;
}

void TriggerIntervalMap::Set(const Context& ctx, const std::string& key, int64_t unix_seconds,
                             int64_t interval_seconds) {
  {
    std::lock_guard lock(mu_);
    times_[key] = {unix_seconds, unix_seconds + std::max<int64_t>(interval_seconds, 0)};
    // Each flow's time matters only within its interval: a sweep whenever the
    // map has doubled keeps it to the flows started lately.
    if (times_.size() >= sweepAt_) {
      // The new start serves as the current time. The entry just written survives, as its `until`
      // is never below its own start.
      std::erase_if(times_, [&](const auto& entry) { return entry.second.until < unix_seconds; });
      // With 100 entries left the next sweep comes at 200; with 10 left it comes at 64, so small
      // maps are not swept at every call.
      sweepAt_ = std::max<size_t>(64, 2 * times_.size());
    }
  }
  if (!redis_ || interval_seconds <= 0) return;
  const auto call = base::WithTimeout(ctx, kRedisTimeout);
  auto set =
      redis_->Set(call.ctx, RedisKey(key), std::to_string(unix_seconds), std::chrono::seconds(interval_seconds + 1));
  call.cancel();
  if (!set) logger::WithContext(ctx).Warnf("保存流程 %s 的触发时间到 Redis 失败,%v", key, set.error());
}

size_t TriggerIntervalMap::LocalSize() const {
  std::lock_guard lock(mu_);
  return times_.size();
}

std::optional<int64_t> TriggerIntervalMap::local(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = times_.find(key);
  if (it == times_.end()) return std::nullopt;
  return it->second.at;
}

std::optional<int64_t> TriggerIntervalMap::shared(const Context& ctx, const std::string& key) const {
  if (!redis_) return std::nullopt;
  const auto call = base::WithTimeout(ctx, kRedisTimeout);
  auto text = redis_->Get(call.ctx, RedisKey(key));
  call.cancel();
  if (!text) {
    // A missing key just means no start is recorded, so only other errors are logged.
    if (!text.error().Is(redisdb::ErrNil())) {
      logger::WithContext(ctx).Warnf("从 Redis 读取流程 %s 的触发时间失败,%v", key, text.error());
    }
    return std::nullopt;
  }
  int64_t seconds = 0;
  const char* end = text->data() + text->size();
  // from_chars stops at the first character that does not fit: "12x" yields 12 without an error,
  // and only the end check rejects it. Empty or overflowing text sets `ec`.
  if (auto [at, ec] = std::from_chars(text->data(), end, seconds); ec != std::errc() || at != end) {
    logger::WithContext(ctx).Warnf("Redis 中流程 %s 的触发时间 %q 不是整数", key, *text);
    return std::nullopt;
  }
  return seconds;
}
}  // namespace kestrune::flow
