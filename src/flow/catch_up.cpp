#include "src/flow/catch_up.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "src/logger/logger.h"

namespace kestrune::flow {
namespace {
// Missed seconds are counted up to this many per entry: an every-second flow
// down for a week would otherwise cost a walk of 600,000 seconds.
constexpr size_t kMaxCounted = 100000;
}  // namespace

CatchUp::CatchUp(std::shared_ptr<const FiringServices> firing, std::shared_ptr<cron::Scheduler> cron,
                 std::shared_ptr<ScheduleBook> book, CatchUpOptions options)
    : firing_(std::move(firing)), cron_(std::move(cron)), book_(std::move(book)), options_(std::move(options)) {}

CatchUpTally CatchUp::Project(std::string_view project, base::TimePoint now) const {
  std::vector<ScheduleBook::Item> items;
  for (auto& item : book_->Entries()) {
    if (item.second->project_id == project) items.push_back(std::move(item));
  }
  return run(items, now);
}

void CatchUp::leaveOutClaimed(Seconds& seconds) const {
  std::vector<std::string> keys;
  for (const auto& [due, entries] : seconds) {
    for (const auto& entry : entries) keys.push_back(RedisLedger::Key(entry->project_id, entry->id, due));
  }
  if (keys.empty()) return;
  const auto call = base::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto claimed = firing_->ledger->Claimed(call.ctx, keys);
  call.cancel();
  if (!claimed) return;  // each firing asks the ledger on its own
  size_t i = 0, left = 0;
  for (auto& [due, entries] : seconds) {
    std::erase_if(entries, [&](const auto&) { return (*claimed)[i++]; });
    left += entries.size();
  }
  firing_->metrics->deduplicated.Inc(keys.size() - left);
}

void CatchUp::fireSecond(cron::Seconds due, const Entries& entries) const {
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto ended = std::make_shared<Ended>();
  {
    // Released by the last firing of the second to end.
    const cron::Hold all(nullptr, [ended](void*) {
      std::lock_guard lock(ended->mu);
      ended->done = true;
      ended->cv.notify_all();
    });
    std::vector<std::function<void()>> firings;
    firings.reserve(entries.size());
    for (const auto& entry : entries) {
      firings.push_back([entry, firing = firing_, due, all] { FireAsync(entry, firing, {due, true}, all); });
    }
    if (options_.runAll) {
      options_.runAll(std::move(firings));
    } else {
      for (auto& begin : firings) std::exchange(begin, nullptr)();
    }
  }
  std::unique_lock lock(ended->mu);
  ended->cv.wait_for(lock, std::chrono::minutes(1), [&] { return ended->done; });
}

CatchUpTally CatchUp::All(base::TimePoint now) const { return run(book_->Entries(), now); }

CatchUpTally CatchUp::run(const std::vector<ScheduleBook::Item>& items, base::TimePoint now) const {
  CatchUpTally tally;
  if (options_.window.count() <= 0 || items.empty() || !firing_->ledger) return tally;
  // A standby catches up when it becomes the active one (each firing asks again for its project).
  if (firing_->mayFire && !firing_->mayFire(items.front().second->project_id, firing_->now())) return tally;
  auto& metrics = *firing_->metrics;
  const cron::Seconds until = std::chrono::floor<std::chrono::seconds>(now);
  const cron::Seconds from = until - options_.window;
  const auto call = base::WithTimeout(Context::Background(), std::chrono::seconds(2));
  auto newest = firing_->ledger->Newest(call.ctx);
  call.cancel();
  // Without the ledger every second of the window might have run: none is fired again, each is counted.
  if (!newest) logger::Errorf("补触发跳过: 记录触发的 Redis 不可用, %v", newest.error());
  // Oldest first: one due second after the other, each second's entries at once.
  Seconds seconds;
  for (const auto& [id, entry] : items) {
    auto schedule = cron_->ScheduleOf(id);
    if (!schedule || schedule->IsConstantDelay()) continue;
    // A second before the flow took its form was never its to run.
    const auto notBefore = [&](cron::Seconds t) {
      return entry->since ? std::max(t, *entry->since - std::chrono::seconds(1)) : t;
    };
    if (newest && *newest && **newest < from) {
      size_t counted = 0;
      for (auto s = schedule->Next(notBefore(**newest)); s && *s <= from && counted < kMaxCounted;
           s = schedule->Next(*s)) {
        ++counted;
      }
      tally.missed += counted;
      metrics.missedWindow.Inc(counted);
    }
    for (auto s = schedule->Next(notBefore(from)); s && *s <= until; s = schedule->Next(*s)) {
      if (newest) {
        seconds[*s].push_back(entry);
      } else {
        metrics.missedLedger.Inc();
      }
    }
  }
  leaveOutClaimed(seconds);
  for (auto& [due, entries] : seconds) {
    if (entries.empty()) continue;
    tally.fired += entries.size();
    fireSecond(due, entries);
  }
  if (tally.fired > 0 || tally.missed > 0) {
    logger::Infof("补触发 %d 次 (窗口 %d 秒), 窗口之前错过 %d 次", tally.fired, options_.window.count(), tally.missed);
  }
  return tally;
}
}  // namespace kestrune::flow
