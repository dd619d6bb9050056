#include "src/flow/firing_ledger.h"

#include <algorithm>
#include <charconv>
#include <future>

#include "src/base/service_metrics.h"
#include "src/logger/logger.h"
#include "src/redisdb/pipeline.h"
#include "src/redisdb/reply.h"

namespace kestrune::flow {

RedisLedger::RedisLedger(std::shared_ptr<redisdb::Client> redis, RedisLedgerOptions options)
    : redis_(std::move(redis)), options_(std::move(options)) {}

std::string RedisLedger::Key(std::string_view project, std::string_view flow, cron::Seconds due) {
  std::string key = "kestrune:fired:";
  key.append(project).append("|").append(flow).append("|").append(std::to_string(due.time_since_epoch().count()));
  return key;
}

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
    queue_.push_back({std::string(project), Key(project, flow, due), due.time_since_epoch().count(), std::move(done)});
    // A lane on its way takes this claim with its next batch.
    if (sending_ >= kLanes) return;
    ++sending_;
  }
  if (options_.spawn) {
    options_.spawn([self = shared_from_this()] { self->lane(); });
  } else {
    lane();
  }
}

void RedisLedger::lane() {
  for (;;) {
    std::vector<Waiting> batch;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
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
      const auto closed = std::stable_partition(batch.begin(), batch.end(), [this](const Waiting& w) {
        return options_.maySend(w.project, cron::Seconds(std::chrono::seconds(w.due)));
      });
      for (auto it = closed; it != batch.end(); ++it) it->done(Claim::kNotSent);
      batch.erase(closed, batch.end());
      if (batch.empty()) continue;
    }
    const std::vector<Claim> answers = send(batch);
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(answers[i]);
  }
}

std::vector<FiringLedger::Claim> RedisLedger::send(const std::vector<Waiting>& batch) {
  // The batch has a deadline of its own: a silent Redis holds no firing past it.
  const auto call = base::WithTimeout(Context::Background(), options_.timeout);
  auto pipe = redis_->Pipeline();
  std::vector<redisdb::Pending<bool>> replies;
  replies.reserve(batch.size());
  for (const Waiting& w : batch) {
    replies.push_back(pipe->SetNX(w.key, redisdb::Value(options_.owner), options_.keep));
  }
  std::ignore = pipe->Exec(call.ctx);  // each reply carries its own outcome
  call.cancel();
  Error failure;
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

Result<std::vector<bool>> RedisLedger::Claimed(const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<bool> claimed(keys.size(), false);
  // A few thousand keys a round trip: an 8 s window of 10,000 every-second flows holds 80,000.
  constexpr size_t kChunk = 5000;
  for (size_t from = 0; from < keys.size(); from += kChunk) {
    auto pipe = redis_->Pipeline();
    const size_t to = std::min(keys.size(), from + kChunk);
    std::vector<redisdb::Pending<int64_t>> found;
    found.reserve(to - from);
    for (size_t i = from; i < to; ++i) found.push_back(pipe->Exists({keys[i]}));
    std::ignore = pipe->Exec(ctx);
    base::metrics::Service().ledgerBatches.Inc();
    for (size_t i = from; i < to; ++i) {
      const auto& n = found[i - from].Get();
      if (!n) return Unexpected(n.error());
      claimed[i] = *n > 0;
    }
  }
  return claimed;
}

uint64_t RedisLedger::RoundTrips() const {
  std::lock_guard lock(mu_);
  return roundTrips_;
}

uint64_t RedisLedger::Claims() const {
  std::lock_guard lock(mu_);
  return claims_;
}
}  // namespace kestrune::flow
