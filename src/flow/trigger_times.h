// When each alarm flow last started, so that a pass does not start it again
// within its trigger interval. Kept in the shared Redis with an expiry of the
// interval, so that neither a restart nor another replica starts it again
// early, and in memory too, which answers while Redis does not.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/context.h"
#include "src/redisdb/client.h"

namespace kestrune::flow {

// The last successful start of each flow, in Unix seconds, by "project|flow".
// Safe from any thread.
class TriggerIntervalMap {
 public:
  // Without `redis` the times live in this process only.
  explicit TriggerIntervalMap(std::shared_ptr<redisdb::Client> redis = nullptr);

  static std::string Key(std::string_view project_id, std::string_view flow_id);
  // The Redis key of a time: "kestrune:triggerTime:project|flow".
  static std::string RedisKey(const std::string& key);

  // A time further ahead of now than clocks disagree is nobody's start: it
  // would mute the flow until then, so it is logged and not taken.
  static constexpr int64_t kMaxAhead = 60;

  // The later of the shared and the local time at `now` (Unix seconds); a
  // Redis failure is logged and the local time answers.
  std::optional<int64_t> Get(const Context& ctx, const std::string& key, int64_t now) const;
  // Kept for `interval_seconds` (and a second more, as a start is still within
  // the interval at its last second). A Redis failure is logged; the local
  // time is kept either way, and forgotten once its interval is over.
  void Set(const Context& ctx, const std::string& key, int64_t unix_seconds, int64_t interval_seconds);
  // Local times held, the expired ones not yet swept included.
  size_t LocalSize() const;

 private:
  struct Local {
    int64_t at, until;
  };
  std::optional<int64_t> local(const std::string& key) const;
  std::optional<int64_t> shared(const Context& ctx, const std::string& key) const;

  std::shared_ptr<redisdb::Client> redis_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Local> times_;  // guarded by mu_
  size_t sweepAt_ = 64;                           // guarded by mu_
};
}  // namespace kestrune::flow
