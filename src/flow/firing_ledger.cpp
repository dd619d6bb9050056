/*
 * Claims each due second of a flow in Redis by setting a key only if it is absent, so one claimant
 * gets it and the others learn it is taken. TakeAsync queues claims, and up to kLanes lanes send
 * them in batches, with answered marks riding along; a flusher thread sends the marks no batch
 * picked up. Look and TakeOver run pipelines of their own under the caller's context. mu_ guards
 * the queues and counters and is released before any Redis round trip or claim callback.
 */
#include "src/flow/firing_ledger.h"

#include <algorithm>
#include <charconv>
#include <future>

#include "src/base/service_metrics.h"
#include "src/logger/logger.h"
#include "src/redisdb/pipeline.h"
#include "src/redisdb/reply.h"

namespace kestrune::flow {

namespace {
// Appended to the owner's name in a key's value. Look recognises it by suffix, so no owner name
// may end with this text.
constexpr std::string_view kAnswered = " answered";
// How long an answered mark waits for a claim batch to ride with.
constexpr auto kFlushEvery = std::chrono::milliseconds(250);
}  // namespace

RedisLedger::RedisLedger(std::shared_ptr<redisdb::Client> redis, RedisLedgerOptions options)
    : redis_(std::move(redis)), options_(std::move(options)) {}

RedisLedger::~RedisLedger() {
  {
    // Set under the lock so that the flag cannot change between the flusher's check and its sleep;
    // the notification would then be missed and the join delayed until the wait runs out.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  flushCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void RedisLedger::Answered(std::string_view project, std::string_view flow, cron::Seconds due) {
  std::lock_guard lock(mu_);
  // The destructor may already be past its join, so a flusher started now would have nobody to
  // join it.
  if (stopping_) return;
  answered_.push_back(Key(project, flow, due));
  // The flusher holds no reference: the ledger's destructor ends it.
  if (!flusher_.joinable()) flusher_ = std::thread([this] { flush(); });
}

// The caller holds mu_. Takes the oldest marks, at most kMaxBatch: with kMaxBatch + 3 waiting, 3
// stay for the next call.
std::vector<std::string> RedisLedger::takeAnsweredLocked() {
  std::vector<std::string> taken;
  if (answered_.size() <= kMaxBatch) {
    taken.swap(answered_);
  } else {
    taken.assign(std::make_move_iterator(answered_.begin()), std::make_move_iterator(answered_.begin() + kMaxBatch));
    answered_.erase(answered_.begin(), answered_.begin() + kMaxBatch);
  }
  return taken;
}

void RedisLedger::flush() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Answered does not notify, so a mark waits here up to 250 ms unless a lane takes it first;
    // only the destructor cuts the wait short.
    flushCv_.wait_for(lock, kFlushEvery, [this] { return stopping_; });
    while (!answered_.empty()) {
      auto answered = takeAnsweredLocked();
      // send locks mu_ itself to update the counters, so holding it here would deadlock.
      lock.unlock();
      std::ignore = send({}, answered);
      lock.lock();
    }
  }
}

// Project "p1", flow "f1" and due second 1700000000 give "kestrune:fired:p1|f1|1700000000".
// Replicas must build the same text for the same second, or their claims would not collide.
std::string RedisLedger::Key(std::string_view project, std::string_view flow, cron::Seconds due) {
  std::string key = "kestrune:fired:";
  key.append(project).append("|").append(flow).append("|").append(std::to_string(due.time_since_epoch().count()));
  return key;
}

// Blocks until TakeAsync answers. The callback must run exactly once: dropped uncalled, get()
// throws a broken promise; called twice, set_value throws.
FiringLedger::Claim FiringLedger::Take(std::string_view project, std::string_view flow, cron::Seconds due) {
  // Shared with the answer: it may still be inside set_value when this caller wakes and returns.
  auto answer = std::make_shared<std::promise<Claim>>();
  auto got = answer->get_future();
  TakeAsync(project, flow, due, [answer](Claim claim) { answer->set_value(claim); });
  return got.get();
}

void RedisLedger::TakeAsync(std::string_view project, std::string_view flow, cron::Seconds due, ClaimDone done) {
  {
    std::lock_guard lock(mu_);
    // Queueing and the lane count share one lock, as do a lane's check for an empty queue and its
    // leaving. A claim is therefore either seen by a running lane or finds a free place and starts
    // one.
    queue_.push_back({std::string(project), Key(project, flow, due), due.time_since_epoch().count(), std::move(done)});
    // A lane on its way takes this claim with its next batch.
    if (sending_ >= kLanes) return;
    ++sending_;
  }
  if (options_.spawn) {
    // The captured reference keeps the ledger alive while the lane runs, which requires that a
    // shared_ptr owns it. Without `spawn` the lane runs on the caller's thread, and `done` may be
    // called before TakeAsync returns.
    options_.spawn([self = shared_from_this()] { self->lane(); });
  } else {
    lane();
  }
}

void RedisLedger::lane() {
  for (;;) {
    std::vector<Waiting> batch;
    std::vector<std::string> answered;
    {
      std::lock_guard lock(mu_);
      answered = takeAnsweredLocked();
      // Marks alone do not keep a lane going: they are put back for the flusher, or for the next
      // batch of claims.
      if (queue_.empty()) {
        answered_.insert(answered_.end(), std::make_move_iterator(answered.begin()),
                         std::make_move_iterator(answered.end()));
        --sending_;
        return;
      }
      // A claimed second whose request has not left is lost if the process dies: a lane
      // takes a bounded share, so each claim's request leaves soon after its answer.
      if (queue_.size() <= kMaxBatch) {
        batch.swap(queue_);
      } else {
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + kMaxBatch));
        queue_.erase(queue_.begin(), queue_.begin() + kMaxBatch);
      }
    }
    // The gate is asked as the batch leaves, not when its claims queued.
    if (options_.maySend) {
      // Claims the gate allows move to the front in queue order; the rest are answered kNotSent
      // and never reach Redis.
      const auto closed = std::stable_partition(batch.begin(), batch.end(), [this](const Waiting& w) {
        return options_.maySend(w.project, cron::Seconds(std::chrono::seconds(w.due)));
      });
      for (auto it = closed; it != batch.end(); ++it) it->done(Claim::kNotSent);
      batch.erase(closed, batch.end());
      // Marks already taken must still be sent even if the gate refused every claim, since they
      // are no longer in answered_.
      if (batch.empty() && answered.empty()) continue;
    }
    const std::vector<Claim> answers = send(batch, answered);
    // Answers match the batch by index. mu_ is not held, so a callback may queue another claim.
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(answers[i]);
  }
}

std::vector<FiringLedger::Claim> RedisLedger::send(const std::vector<Waiting>& batch,
                                                   const std::vector<std::string>& answered) {
  // The batch has a deadline of its own: a silent Redis holds no firing past it.
  const auto call = base::WithTimeout(Context::Background(), options_.timeout);
  auto pipe = redis_->Pipeline();
  std::vector<redisdb::Pending<bool>> replies;
  replies.reserve(batch.size());
  for (const Waiting& w : batch) {
    replies.push_back(pipe->SetNX(w.key, redisdb::Value(options_.owner), options_.keep));
  }
  // A claim expired or gone is not brought back.
  for (const std::string& key : answered)
    std::ignore = pipe->Replace(key, redisdb::Value(options_.owner + std::string(kAnswered)));
  std::ignore = pipe->Exec(call.ctx);  // each reply carries its own outcome
  call.cancel();
  Error failure;
  // A claim whose reply fails stays kUnavailable, which does not mean it was not taken: the key
  // may be set and only the answer lost. The other claims of the batch keep their own answers.
  std::vector<Claim> answers(batch.size(), Claim::kUnavailable);
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& reply = replies[i].Get();
    if (reply) {
      answers[i] = *reply ? Claim::kClaimed : Claim::kTaken;
    } else if (!failure) {
      failure = reply.error();
    }
  }
  base::metrics::Service().ledgerBatches.Inc();
  std::lock_guard lock(mu_);
  // Counts every batch sent, failed ones and those carrying only marks included.
  ++roundTrips_;
  claims_ += batch.size();
  if (failure && !failing_) {
    logger::Errorf("记录触发的 Redis 不可用, 触发只由副本租约把关: %v", failure);
  } else if (!failure && failing_) {
    logger::Infof("记录触发的 Redis 恢复可用");
  }
  failing_ = static_cast<bool>(failure);
  return answers;
}

// Results line up with `keys` by index, and a missing key keeps its default Held. Any other error
// fails the whole look, dropping what earlier chunks found. 12000 keys take three round trips:
// 5000, 5000 and 2000.
Result<std::vector<FiringLedger::Held>> RedisLedger::Look(const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<Held> held(keys.size());
  // A few thousand keys a round trip.
  constexpr size_t kChunk = 5000;
  for (size_t from = 0; from < keys.size(); from += kChunk) {
    auto pipe = redis_->Pipeline();
    const size_t to = std::min(keys.size(), from + kChunk);
    std::vector<redisdb::Pending<std::string>> found;
    found.reserve(to - from);
    for (size_t i = from; i < to; ++i) found.push_back(pipe->Get(keys[i]));
    std::ignore = pipe->Exec(ctx);
    base::metrics::Service().ledgerBatches.Inc();
    for (size_t i = from; i < to; ++i) {
      const auto& value = found[i - from].Get();
      if (!value) {
        if (value.error().Is(redisdb::ErrNil())) continue;
        return Unexpected(value.error());
      }
      // The suffix is tested first, so this owner's own answered claim is kHeld. For owner "a",
      // the value "a" is kOwn, "a answered" is kHeld and "b" is kInDoubt.
      const auto state = value->ends_with(kAnswered) ? Held::State::kHeld
                         : *value == options_.owner  ? Held::State::kOwn
                                                     : Held::State::kInDoubt;
      held[i] = {state, *value};
    }
  }
  return held;
}

Result<bool> RedisLedger::TakeOver(const Context& ctx, const std::string& key, const std::string& seen) {
  auto pipe = redis_->Pipeline();
  auto replaced = pipe->ReplaceGet(key, redisdb::Value(options_.owner));
  std::ignore = pipe->Exec(ctx);
  const auto& old = replaced.Get();
  if (!old) {
    if (old.error().Is(redisdb::ErrNil())) return false;  // expired meanwhile
    return Unexpected(old.error());
  }
  // Judged on the value the replacement returned, not on a separate read. If "a" and then "c" take
  // over from "b", "a" gets "b" back and wins, while "c" gets "a" and returns false.
  return *old == seen;
}

uint64_t RedisLedger::RoundTrips() const {
  std::lock_guard lock(mu_);
  return roundTrips_;
}

// Counts claims sent to Redis whatever their answer; those the gate refused are not included.
uint64_t RedisLedger::Claims() const {
  std::lock_guard lock(mu_);
  return claims_;
}
}  // namespace kestrune::flow
