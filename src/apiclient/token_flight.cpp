/*
 * Lets blocked and called-back callers share the outcome of a single fetch. Finish stores it under
 * the mutex, then wakes the blocked callers and runs the queued callbacks with the mutex released.
 * Join queues a callback by deadline and starts the watch task if none runs, or answers on the
 * spot. A waiter leaves the map under the mutex before it is answered, so Finish and the watch
 * cannot both answer it.
 */
#include "src/apiclient/token_flight.h"

#include <algorithm>
#include <vector>

namespace kestrune::apiclient {

void TokenFlight::Finish(Result<Token> outcome) {
  std::multimap<base::Clock::time_point, Waiter> joined;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    result_ = std::move(outcome);
    done_ = true;
    joined.swap(joined_);
  }
  cv_.notify_all();
  // The pointer stays valid while the flight lives: once done_ is set, result_ is not written
  // again, so callbacks may read it without the mutex.
  for (auto& [deadline, w] : joined) w.joined(&result_);
}

bool TokenFlight::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool TokenFlight::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (ctx.Err()) return done_;
  if (auto deadline = ctx.Deadline()) return cv_.wait_until(lock, *deadline, [this] { return done_; });
  cv_.wait(lock, [this] { return done_; });
  return true;
}

void TokenFlight::Join(const Context& ctx, Joined joined) {
  bool queued = false, earliest = false, start_watch = false;
  {
    std::lock_guard lock(mu_);
    if (!done_ && !ctx.Err()) {
      const auto at =
          joined_.emplace(ctx.Deadline().value_or(base::Clock::time_point::max()), Waiter{ctx, std::move(joined)});
      queued = true;
      // An equal deadline is inserted behind those already queued, so it does not count as earlier
      // and wakes nobody.
      earliest = at == joined_.begin();
      start_watch = !watching_;
      watching_ = true;
    }
  }
  if (queued) {
    // A watch on its way sees it; one asleep is woken only for an earlier deadline.
    if (earliest) cv_.notify_all();
    if (start_watch && !watch_.Go([self = shared_from_this()] { self->watch(); })) {
      // No task to be had (a stop): the caller waits for the fetch, which has a time-out of its own.
      std::lock_guard lock(mu_);
      watching_ = false;
    }
    return;
  }
  joined(Done() ? &result_ : nullptr);
}

void TokenFlight::watch() {
  std::unique_lock lock(mu_);
  auto scan = base::Clock::now() + kNotice;  // the next look for cancelled callers
  while (!done_ && !joined_.empty()) {
    cv_.wait_until(lock, std::min(joined_.begin()->first, scan));
    if (done_) break;
    const auto now = base::Clock::now();
    std::vector<Waiter> ended;
    while (!joined_.empty() && joined_.begin()->first <= now) {
      ended.push_back(std::move(joined_.begin()->second));
      joined_.erase(joined_.begin());
    }
    // A deadline wake does not move the scan: with a caller due at 0.3 s, the look for
    // cancellations still comes at 1 s.
    if (now >= scan) {
      scan = now + kNotice;
      for (auto it = joined_.begin(); it != joined_.end();) {
        if (!it->second.ctx.Err()) {
          ++it;
          continue;
        }
        ended.push_back(std::move(it->second));
        it = joined_.erase(it);
      }
    }
    if (ended.empty()) continue;
    lock.unlock();
    for (Waiter& w : ended) w.joined(nullptr);
    lock.lock();
  }
  watching_ = false;
}
}  // namespace kestrune::apiclient
