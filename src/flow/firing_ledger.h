// The firing ledger: one claim per (project, flow, due second), taken in the
// shared Redis just before a run leaves. A second already claimed is never
// started again, by any replica or any restart: it is the idempotency key the
// flow engine's run request lacks, and it closes what the replica fence leaves
// open (a replica frozen between its last check and the request). The claims
// of one due second travel together: a claim that finds a lane free is sent
// at once; the others queue while up to four batches are on their way, and
// the next lane to come free sends up to 128 of them. A second with 10,000 due
// flows costs some eighty round trips, a lone firing one. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/cron/schedule.h"
#include "src/redisdb/client.h"

namespace kestrune::flow {

class FiringLedger {
 public:
  enum class Claim : uint8_t {
    kClaimed,      // this caller runs the second
    kTaken,        // claimed before: somebody ran it, or runs it
    kUnavailable,  // the ledger did not answer: nobody can tell
    kNotSent,      // the gate closed before the claim left: not claimed, not to be run here
  };
  using ClaimDone = std::function<void(Claim)>;
  virtual ~FiringLedger() = default;
  // Claims the second and hands the answer to `done`, once, on a thread of
  // the ledger's (or on this one). The claim has a deadline of its own.
  virtual void TakeAsync(std::string_view project, std::string_view flow, cron::Seconds due, ClaimDone done) = 0;
  // TakeAsync, waiting for the answer.
  [[nodiscard]] Claim Take(std::string_view project, std::string_view flow, cron::Seconds due);
  // Which of `keys` (see RedisLedger::Key) are claimed already: a catch-up
  // leaves those out before it fires anything. An error when it does not answer.
  [[nodiscard]] virtual Result<std::vector<bool>> Claimed(const Context& ctx, const std::vector<std::string>& keys) = 0;
};

struct RedisLedgerOptions {
  // How long a claim is kept: longer than any catch-up window, any clock
  // disagreement between replicas and any run request on its way.
  std::chrono::seconds keep{std::chrono::hours(24)};
  // One batch's round trip at most; past it the batch's firings go on under the fence alone.
  std::chrono::milliseconds timeout{1000};
  std::string owner;  // written as the claim's value: who ran the second
  // Asked for each claim just before its batch leaves (a batch may have
  // queued behind others, or the process been frozen): false answers the claim
  // kNotSent without sending it. None: every claim is sent.
  std::function<bool(std::string_view project, cron::Seconds due)> maySend;
  // Starts a lane's task (it sends batches until none is queued; it keeps the
  // ledger, which must be owned by a shared_ptr); none: the claim that finds
  // a lane free sends on its own thread.
  std::function<void(std::function<void()>)> spawn;
};

class RedisLedger final : public FiringLedger, public std::enable_shared_from_this<RedisLedger> {
 public:
  RedisLedger(std::shared_ptr<redisdb::Client> redis, RedisLedgerOptions options);

  // "kestrune:fired:<project>|<flow>|<due Unix second>".
  static std::string Key(std::string_view project, std::string_view flow, cron::Seconds due);

  void TakeAsync(std::string_view project, std::string_view flow, cron::Seconds due, ClaimDone done) override;
  Result<std::vector<bool>> Claimed(const Context& ctx, const std::vector<std::string>& keys) override;

  // Batches sent and claims taken so far (what a due second costs).
  uint64_t RoundTrips() const;
  uint64_t Claims() const;

 private:
  struct Waiting {
    std::string project;
    std::string key;
    int64_t due = 0;
    ClaimDone done;
  };
  // Sends what has queued until nothing has; then frees its lane.
  void lane();
  // One round trip: the answer of each claim of `batch`.
  std::vector<Claim> send(const std::vector<Waiting>& batch);

  const std::shared_ptr<redisdb::Client> redis_;
  const RedisLedgerOptions options_;
  mutable std::mutex mu_;
  // Batches on their way at once: a second's claims are not all behind one round trip.
  static constexpr int kLanes = 4;
  static constexpr size_t kMaxBatch = 128;  // claims one batch takes at most
  std::vector<Waiting> queue_;              // guarded by mu_
  int sending_ = 0;                         // guarded by mu_: batches on their way
  uint64_t roundTrips_ = 0, claims_ = 0;
  bool failing_ = false;  // the last batch failed: logged once per spell
};
}  // namespace kestrune::flow
