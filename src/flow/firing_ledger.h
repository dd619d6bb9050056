// The firing ledger: one claim per (project, flow, due second), taken in the
// shared Redis just before a run leaves. A second already claimed is never
// started again, by any replica or any restart: it is the idempotency key the
// flow engine's run request lacks, and it closes what the replica fence leaves
// open (a replica frozen between its last check and the request). The claims
// of one due second travel together: a claim that finds a lane free is sent
// at once; the others queue while up to four batches are on their way, and
// the next lane to come free sends up to 128 of them. A second with 10,000 due
// flows costs some eighty round trips, a lone firing one.
//
// A claim's value names the process that took it; once the run's request has
// been answered, " answered" follows (batched like the claims, riding with
// them or sent by a flusher within a quarter second). A successor's catch-up
// that finds another process's claim never marked answered cannot tell
// whether that run started: the claim is in doubt. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // What a catch-up finds of one second.
  struct Held {
    enum class State : uint8_t {
      kFree,     // nobody claimed it
      kHeld,     // claimed, and its run answered
      kOwn,      // claimed by this process, its run not yet answered (on its way)
      kInDoubt,  // claimed by another process and never marked answered
    };
    State state = State::kFree;
    std::string value;  // the claim as found
  };
  virtual ~FiringLedger() = default;
  // Claims the second and hands the answer to `done`, once, on a thread of
  // the ledger's (or on this one). The claim has a deadline of its own.
  virtual void TakeAsync(std::string_view project, std::string_view flow, cron::Seconds due, ClaimDone done) = 0;
  // TakeAsync, waiting for the answer.
  [[nodiscard]] Claim Take(std::string_view project, std::string_view flow, cron::Seconds due);
  // The run's request of a second this process claimed has been answered;
  // the claim says so. Best effort: a claim not marked is only counted in doubt.
  virtual void Answered(std::string_view project, std::string_view flow, cron::Seconds due) = 0;
  // What each of `keys` (see RedisLedger::Key) holds: a catch-up leaves the
  // claimed ones out before it fires anything. An error when it does not answer.
  [[nodiscard]] virtual Result<std::vector<Held>> Look(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // Makes a claim in doubt, as Look found it (`seen`), this process's: false
  // when it had changed meanwhile (and then it is not to be run).
  [[nodiscard]] virtual Result<bool> TakeOver(const Context& ctx, const std::string& key, const std::string& seen) = 0;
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
  ~RedisLedger() override;

  // "kestrune:fired:<project>|<flow>|<due Unix second>".
  static std::string Key(std::string_view project, std::string_view flow, cron::Seconds due);

  void TakeAsync(std::string_view project, std::string_view flow, cron::Seconds due, ClaimDone done) override;
  void Answered(std::string_view project, std::string_view flow, cron::Seconds due) override;
  Result<std::vector<Held>> Look(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<bool> TakeOver(const Context& ctx, const std::string& key, const std::string& seen) override;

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
  // One round trip: the answer of each claim of `batch`; `answered` ride along.
  std::vector<Claim> send(const std::vector<Waiting>& batch, const std::vector<std::string>& answered);
  // Under mu_: up to a batch of the answered keys waiting.
  std::vector<std::string> takeAnsweredLocked();
  // Sends the answered marks that waited a quarter second with no batch to ride.
  void flush();

  const std::shared_ptr<redisdb::Client> redis_;
  const RedisLedgerOptions options_;
  mutable std::mutex mu_;
  // Batches on their way at once: a second's claims are not all behind one round trip.
  static constexpr int kLanes = 4;
  static constexpr size_t kMaxBatch = 128;  // claims one batch takes at most
  std::vector<Waiting> queue_;              // guarded by mu_
  int sending_ = 0;                         // guarded by mu_: batches on their way
  uint64_t roundTrips_ = 0, claims_ = 0;
  bool failing_ = false;               // the last batch failed: logged once per spell
  std::vector<std::string> answered_;  // guarded by mu_: keys whose claims are to be marked answered
  bool stopping_ = false;              // guarded by mu_
  std::condition_variable flushCv_;
  std::thread flusher_;  // started with the first answered mark
};
}  // namespace kestrune::flow
