#include "src/flow/catch_up.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>

#include "src/logger/logger.h"
#include "src/util/timex/time.h"

namespace kestrune::flow {
namespace {
// Missed seconds are counted up to this many per entry: an every-second flow
// down for a week would otherwise cost a walk of 600,000 seconds.
constexpr size_t kMaxCounted = 100000;
}  // namespace

// The marks the open catch-ups hold the progress mark at, by session: none
// while a session has not read its predecessor's mark yet.
struct CatchUp::Pins {
  std::mutex mu;
  uint64_t last = 0;
  std::map<uint64_t, std::optional<int64_t>> held;  // guarded by mu
};

class CatchUp::Session {
 public:
  explicit Session(std::shared_ptr<Pins> pins) : pins_(std::move(pins)) {
    std::lock_guard lock(pins_->mu);
    id_ = ++pins_->last;
    pins_->held.emplace(id_, std::nullopt);
  }
  ~Session() {
    std::lock_guard lock(pins_->mu);
    pins_->held.erase(id_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The predecessor's mark, read once; the session holds the progress mark
  // there (when there is none, or it cannot be read, nothing is caught up and
  // nothing needs holding).
  const Result<std::optional<cron::Seconds>>& Mark(const MarkReader& read) {
    std::call_once(once_, [&] {
      mark_ = read ? read() : Result<std::optional<cron::Seconds>>(std::nullopt);
      std::lock_guard lock(pins_->mu);
      pins_->held[id_] = mark_ && *mark_ ? (*mark_)->time_since_epoch().count() : INT64_MAX;
      if (!mark_) {
        logger::Errorf("补触发跳过: 读不到进度标记, %v", mark_.error());
      } else if (!*mark_) {
        logger::Infof("补触发跳过: 尚无进度标记 (部署首次启动, 或由不写标记的版本升级而来)");
      }
    });
    return mark_;
  }

 private:
  const std::shared_ptr<Pins> pins_;
  uint64_t id_ = 0;
  std::once_flag once_;
  Result<std::optional<cron::Seconds>> mark_ = std::nullopt;
};

CatchUp::CatchUp(std::shared_ptr<const FiringServices> firing, std::shared_ptr<cron::Scheduler> cron,
                 std::shared_ptr<ScheduleBook> book, CatchUpOptions options)
    : firing_(std::move(firing)),
      cron_(std::move(cron)),
      book_(std::move(book)),
      options_(std::move(options)),
      pins_(std::make_shared<Pins>()) {}

std::shared_ptr<CatchUp::Session> CatchUp::Open() const { return std::make_shared<Session>(pins_); }

std::optional<cron::Seconds> CatchUp::SettledThrough() const {
  int64_t through = cron_->SettledThrough().time_since_epoch().count();
  std::lock_guard lock(pins_->mu);
  for (const auto& [id, pin] : pins_->held) {
    if (!pin) return std::nullopt;
    through = std::min(through, *pin);
  }
  return cron::Seconds(std::chrono::seconds(through));
}

CatchUpTally CatchUp::Project(std::string_view project, base::TimePoint now, Session& session) const {
  std::vector<ScheduleBook::Item> items;
  for (auto& item : book_->Entries()) {
    if (item.second->project_id == project) items.push_back(std::move(item));
  }
  return run(items, now, session);
}

CatchUpTally CatchUp::All(base::TimePoint now, Session& session) const { return run(book_->Entries(), now, session); }

bool CatchUp::leaveOutClaimed(Seconds& seconds) const {
  std::vector<std::string> keys;
  for (const auto& [due, entries] : seconds) {
    for (const auto& d : entries) keys.push_back(RedisLedger::Key(d.entry->project_id, d.entry->id, due));
  }
  if (keys.empty()) return true;
  const auto call = base::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto found = firing_->ledger->Look(call.ctx, keys);
  if (!found) {
    logger::Errorf("补触发跳过 %d 次: 记录触发的 Redis 不可用, %v", keys.size(), found.error());
    return false;
  }
  using State = FiringLedger::Held::State;
  auto& metrics = *firing_->metrics;
  size_t i = 0;
  for (auto& [due, entries] : seconds) {
    std::erase_if(entries, [&](Due& d) {
      const auto& held = (*found)[i];
      const std::string& key = keys[i++];
      if (held.state == State::kFree) return false;
      if (held.state == State::kHeld || held.state == State::kOwn) {
        metrics.deduplicated.Inc();
        return true;
      }
      metrics.uncertain.Inc();
      logger::Warnf("项目 %s 流程 %s 在 %s 的触发不确定: 认领者 %s 结束前未记下运行请求的应答%s", d.entry->project_id,
                    d.entry->id, timex::FormatLocal(due), held.value, options_.refire ? ", 再次触发" : ", 跳过");
      if (!options_.refire) return true;
      auto taken = firing_->ledger->TakeOver(call.ctx, key, held.value);
      d.taken = taken && *taken;
      return !d.taken;
    });
  }
  call.cancel();
  return true;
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
    for (const auto& d : entries) {
      firings.push_back([d, firing = firing_, due, all] { FireAsync(d.entry, firing, {due, true, d.taken}, all); });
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

void CatchUp::Stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(running_->mu);
  running_->stopping = true;
  if (!running_->cv.wait_for(lock, wait, [this] { return running_->count == 0; })) {
    logger::Warnf("补触发在停止时仍未结束");
  }
}

CatchUpTally CatchUp::run(const std::vector<ScheduleBook::Item>& items, base::TimePoint now, Session& session) const {
  {
    std::lock_guard lock(running_->mu);
    if (running_->stopping) return {};
    ++running_->count;
  }
  struct Ended {
    Running& r;
    ~Ended() {
      std::lock_guard lock(r.mu);
      --r.count;
      r.cv.notify_all();
    }
  } ended{*running_};
  const auto stopping = [this] {
    std::lock_guard lock(running_->mu);
    return running_->stopping;
  };
  CatchUpTally tally;
  if (options_.window.count() <= 0 || items.empty() || !firing_->ledger) return tally;
  // A standby catches up when it becomes the active one (each firing asks again for its project).
  if (firing_->mayFire && !firing_->mayFire(items.front().second->project_id, firing_->now())) return tally;
  const auto& mark = session.Mark(options_.mark);
  if (!mark || !*mark) return tally;
  auto& metrics = *firing_->metrics;
  const cron::Seconds until = std::chrono::floor<std::chrono::seconds>(now);
  const cron::Seconds from = std::max(**mark, until - options_.window);
  // The next second of each entry, earliest on top: the window is walked a
  // second at a time, so memory stays with the entries and one chunk.
  using Next = std::pair<cron::Seconds, size_t>;
  std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
  std::vector<std::optional<cron::Schedule>> schedules(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& [id, entry] = items[i];
    auto schedule = cron_->ScheduleOf(id);
    if (!schedule || schedule->IsConstantDelay()) continue;
    // A second before the flow took its form was never its to run.
    const auto notBefore = [&](cron::Seconds t) {
      return entry->since ? std::max(t, *entry->since - std::chrono::seconds(1)) : t;
    };
    size_t counted = 0;
    for (auto s = schedule->Next(notBefore(**mark)); s && *s <= from && counted < kMaxCounted; s = schedule->Next(*s)) {
      ++counted;
    }
    tally.missed += counted;
    metrics.missedWindow.Inc(counted);
    if (auto s = schedule->Next(notBefore(from)); s && *s <= until) next.emplace(*s, i);
    schedules[i] = std::move(schedule);
  }
  while (!next.empty() && !stopping()) {
    // A chunk of whole seconds, oldest first.
    Seconds chunk;
    size_t keys = 0;
    while (!next.empty() && (keys < options_.chunkKeys || chunk.contains(next.top().first))) {
      const auto [due, i] = next.top();
      next.pop();
      chunk[due].push_back({items[i].second});
      ++keys;
      if (auto s = schedules[i]->Next(due); s && *s <= until) next.emplace(*s, i);
    }
    if (!leaveOutClaimed(chunk)) {
      // Nothing can tell which of these, or the later ones, ran: none is fired again, each is counted.
      for (; !next.empty(); next.pop()) {
        const auto [due, i] = next.top();
        ++keys;
        for (auto s = schedules[i]->Next(due); s && *s <= until; s = schedules[i]->Next(*s)) ++keys;
      }
      metrics.missedLedger.Inc(keys);
      break;
    }
    for (auto& [due, entries] : chunk) {
      if (entries.empty()) continue;
      if (stopping()) break;
      tally.fired += entries.size();
      fireSecond(due, entries);
    }
  }
  if (tally.fired > 0 || tally.missed > 0) {
    logger::Infof("补触发 %d 次 (窗口 %d 秒, 自进度标记 %d), 窗口之前错过 %d 次", tally.fired, options_.window.count(),
                  (*mark)->time_since_epoch().count(), tally.missed);
  }
  return tally;
}
}  // namespace kestrune::flow
