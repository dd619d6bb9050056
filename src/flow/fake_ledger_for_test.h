// FakeLedger: the firing ledger in memory for the domain's tests. Claims each
// key once; answers kUnavailable for everything while `down` is set, and
// records every claim asked for. Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/flow/firing_ledger.h"

namespace kestrune::flow {

class FakeLedger final : public FiringLedger {
 public:
  void TakeAsync(std::string_view project, std::string_view flow, cron::Seconds due, ClaimDone done) override {
    done(claim(project, flow, due));
  }
  Result<std::vector<bool>> Claimed(const Context&, const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu);
    ++lookups;
    if (down) return Unexpected(Error::New("redis down"));
    std::vector<bool> claimed;
    for (const auto& key : keys) claimed.push_back(held.contains(key));
    return claimed;
  }
  Claim claim(std::string_view project, std::string_view flow, cron::Seconds due) {
    std::lock_guard lock(mu);
    asked.push_back(RedisLedger::Key(project, flow, due));
    if (down) return Claim::kUnavailable;
    if (!held.insert(asked.back()).second) return Claim::kTaken;
    return Claim::kClaimed;
  }
  std::mutex mu;
  std::set<std::string> held;
  std::vector<std::string> asked;
  bool down = false;
  size_t lookups = 0;  // calls of Claimed
};
}  // namespace kestrune::flow
