// FakeLedger: the firing ledger in memory for the domain's tests. Claims each
// key once; answers kUnavailable for everything while `down` is set, and
// records every claim asked for and every answered mark. Claims in `doubt`
// (key to value) are another process's, never marked answered. Thread-safe.
#pragma once

#include <map>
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
  void Answered(std::string_view project, std::string_view flow, cron::Seconds due) override {
    std::lock_guard lock(mu);
    answered.push_back(RedisLedger::Key(project, flow, due));
  }
  Result<std::vector<Held>> Look(const Context&, const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu);
    ++lookups;
    if (down) return Unexpected(Error::New("redis down"));
    std::vector<Held> found;
    for (const auto& key : keys) {
      if (auto it = doubt.find(key); it != doubt.end()) {
        found.push_back({Held::State::kInDoubt, it->second});
      } else {
        found.push_back({mine.contains(key)   ? Held::State::kOwn
                         : held.contains(key) ? Held::State::kHeld
                                              : Held::State::kFree,
                         ""});
      }
    }
    return found;
  }
  Result<bool> TakeOver(const Context&, const std::string& key, const std::string& seen) override {
    std::lock_guard lock(mu);
    if (down) return Unexpected(Error::New("redis down"));
    auto it = doubt.find(key);
    if (it == doubt.end() || it->second != seen) return false;
    doubt.erase(it);
    held.insert(key);
    return true;
  }
  Claim claim(std::string_view project, std::string_view flow, cron::Seconds due) {
    std::lock_guard lock(mu);
    asked.push_back(RedisLedger::Key(project, flow, due));
    if (down) return Claim::kUnavailable;
    if (unanswered > 0) {
      --unanswered;
      return Claim::kUnavailable;  // not taken, and no answer
    }
    if (doubt.contains(asked.back()) || !held.insert(asked.back()).second) return Claim::kTaken;
    mine.insert(asked.back());
    if (lostReplies > 0) {
      --lostReplies;
      return Claim::kUnavailable;  // taken, but the answer never came back
    }
    return Claim::kClaimed;
  }
  std::mutex mu;
  std::set<std::string> held;
  std::vector<std::string> asked;
  std::vector<std::string> answered;
  std::map<std::string, std::string> doubt;
  std::set<std::string> mine;  // claimed through claim()
  size_t lostReplies = 0;      // claims taken whose answers are lost, from now on
  size_t unanswered = 0;       // claims not taken and not answered, from now on
  bool down = false;
  size_t lookups = 0;  // calls of Claimed
};
}  // namespace kestrune::flow
