#include "src/cron/cron.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <string>

#include "src/base/executor.h"
#include "src/base/service_metrics.h"
#include "src/logger/logger.h"

namespace kestrune::cron {
namespace {
// "2024-01-01 08:00:00" in the local zone, for a log line.
std::string localText(int64_t second) {
  const time_t t = static_cast<time_t>(second);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm));
}
}  // namespace

struct Scheduler::Entry {
  Entry(EntryID id, const Schedule& schedule, HeldJob job) : id(id), schedule(schedule), job(std::move(job)) {}
  const EntryID id;
  const Schedule schedule;
  const HeldJob job;
  // Guarded by the scheduler's mu_: the bucket of the entry's next firing and its neighbours there.
  Bucket* bucket = nullptr;
  Entry* prev = nullptr;
  Entry* next = nullptr;
  // The scheduler's reference plus one per firing handed to spawn; the last one deletes.
  std::atomic<uint32_t> refs{1};
  std::atomic<bool> running{false};
  std::atomic<bool> removed{false};
  std::atomic<int64_t> last_skipped{INT64_MIN};

  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

struct Scheduler::Bucket {
  explicit Bucket(int64_t second) : due(second) {}
  const int64_t due;
  Entry* head = nullptr;
  uint32_t due_pos = DueQueue<Bucket>::kAbsent;
};

// What firing tasks share with the scheduler; they may outlive it.
struct Scheduler::Shared {
  std::atomic<uint64_t> epoch{0};  // changes on Stop: firings of an older epoch do not begin

  void Begin(size_t n) { running.fetch_add(n); }
  void End() {
    if (running.fetch_sub(1) == 1) wakeWaiters();
  }
  // Done once every firing counted now has ended.
  Context Drained() {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    {
      std::lock_guard lock(mu);
      waiters.push_back(std::move(cancel));
    }
    // After the push: an End that reaches zero from here on finds the waiter itself.
    if (running.load() == 0) wakeWaiters();
    return ctx;
  }

 private:
  void wakeWaiters() {
    std::vector<std::function<void()>> done;
    {
      std::lock_guard lock(mu);
      done.swap(waiters);
    }
    for (auto& cancel : done) cancel();
  }

  std::atomic<size_t> running{0};  // firings handed to spawn and not yet ended
  std::mutex mu;
  std::vector<std::function<void()>> waiters;  // guarded by mu

 public:
  // The due seconds whose firings have not all ended, and the oldest second a
  // firing of which was dropped unrun (a stop): what SettledThrough stays below.
  // A second is open while any copy of what Open returns lives.
  static std::shared_ptr<void> Open(std::shared_ptr<Shared> self, int64_t due) {
    {
      std::lock_guard lock(self->settle_mu);
      ++self->open[due];
    }
    return std::shared_ptr<void>(nullptr, [self = std::move(self), due](void*) { self->close(due); });
  }
  void Dropped(int64_t due) {
    std::lock_guard lock(settle_mu);
    dropped = std::min(dropped, due);
  }
  // The newest second before every open or dropped one, at most `bound`.
  int64_t SettledBelow(int64_t bound) {
    std::lock_guard lock(settle_mu);
    if (!open.empty()) bound = std::min(bound, open.begin()->first - 1);
    if (dropped != INT64_MAX) bound = std::min(bound, dropped - 1);
    return bound;
  }

 private:
  void close(int64_t due) {
    std::lock_guard lock(settle_mu);
    if (auto it = open.find(due); it != open.end() && --it->second == 0) open.erase(it);
  }
  std::mutex settle_mu;
  std::map<int64_t, size_t> open;  // guarded by settle_mu: tickets of each second still alive
  int64_t dropped = INT64_MAX;     // guarded by settle_mu
};

Spawn ExecutorSpawn(base::Executor& executor) {
  return [&executor](std::function<void()> task) { executor.Go(std::move(task)); };
}

SpawnAll ExecutorSpawnAll(base::Executor& executor) {
  return [&executor](std::vector<std::function<void()>> tasks) { executor.GoAll(std::move(tasks)); };
}

SpawnAll EachThrough(Spawn spawn) {
  return [spawn = std::move(spawn)](std::vector<std::function<void()>> tasks) {
    for (auto& task : tasks) spawn(std::move(task));
  };
}

SpawnAll ExecutorSlices(base::Executor& executor, size_t slices) {
  return [&executor, slices = std::max<size_t>(slices, 1)](std::vector<std::function<void()>> tasks) {
    if (tasks.size() <= 1) {
      executor.GoAll(std::move(tasks));
      return;
    }
    auto all = std::make_shared<std::vector<std::function<void()>>>(std::move(tasks));
    const size_t n = std::min(slices, all->size());
    std::vector<std::function<void()>> shares;
    shares.reserve(n);
    // Contiguous shares, so each runs its firings in the order they were due.
    for (size_t i = 0; i < n; ++i) {
      const size_t from = all->size() * i / n, to = all->size() * (i + 1) / n;
      shares.push_back([all, from, to] {
        for (size_t k = from; k < to; ++k) std::exchange((*all)[k], nullptr)();
      });
    }
    executor.GoAll(std::move(shares));
  };
}

Scheduler::Scheduler(SpawnAll spawn, base::Now now, ParseOptions options)
    : spawn_(std::move(spawn)), now_(std::move(now)), options_(options), shared_(std::make_shared<Shared>()) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    shared_->epoch.fetch_add(1);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  clearBuckets();
  for (auto& [id, entry] : entries_) entry->Unref();
}

int64_t Scheduler::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(now_()).time_since_epoch().count();
}

Result<EntryID> Scheduler::AddFunc(std::string_view spec, DueJob job) {
  auto schedule = ParseSchedule(spec, options_);
  if (!schedule) return Unexpected(schedule.error());
  return AddSchedule(*schedule, std::move(job));
}

Result<EntryID> Scheduler::AddFunc(std::string_view spec, Job job) {
  return AddFunc(spec, [job = std::move(job)](Seconds) { job(); });
}

Result<EntryID> Scheduler::AddHeld(std::string_view spec, HeldJob job) {
  auto schedule = ParseSchedule(spec, options_);
  if (!schedule) return Unexpected(schedule.error());
  return AddSchedule(*schedule, std::move(job));
}

EntryID Scheduler::AddSchedule(const Schedule& schedule, DueJob job) {
  return AddSchedule(schedule, [job = std::move(job)](Seconds due, const Hold&) { job(due); });
}

EntryID Scheduler::AddSchedule(const Schedule& schedule, HeldJob job) {
  const int64_t now = nowSeconds();
  std::unique_lock lock(mu_);
  const EntryID id = ++last_id_;
  auto* entry = new Entry(id, schedule, std::move(job));
  const int64_t earliest = due_.Empty() ? INT64_MAX : due_.TopDue();
  entries_.emplace(id, entry);
  this->schedule(entry, std::max(now, fired_through_));
  const bool wake = running_ && !due_.Empty() && due_.TopDue() < earliest;
  lock.unlock();
  if (wake) wake_.notify_one();
  return id;
}

void Scheduler::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry* entry = it->second;
  entries_.erase(it);
  entry->removed.store(true);
  unlink(entry);
  entry->Unref();
}

void Scheduler::Start() {
  std::unique_lock lock(mu_);
  if (running_) return;
  running_ = true;
  clearBuckets();
  const int64_t after = std::max(nowSeconds(), fired_through_);
  for (auto& [id, entry] : entries_) schedule(entry, after);
  if (!thread_.joinable()) thread_ = std::thread(&Scheduler::loop, this);
  lock.unlock();
  wake_.notify_one();
}

Context Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
    shared_->epoch.fetch_add(1);
  }
  wake_.notify_one();
  return shared_->Drained();
}

void Scheduler::RunDue(Seconds now) {
  std::unique_lock lock(mu_);
  fireDue(lock, now.time_since_epoch().count());
}

size_t Scheduler::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Under mu_: the bucket is the scheduler's.
EntryState Scheduler::stateOf(const Entry& e) {
  EntryState s;
  s.id = e.id;
  if (e.bucket != nullptr) s.next = Seconds(std::chrono::seconds(e.bucket->due));
  if (const int64_t skipped = e.last_skipped.load(); skipped != INT64_MIN) {
    s.lastSkipped = Seconds(std::chrono::seconds(skipped));
  }
  return s;
}

std::vector<EntryState> Scheduler::Snapshot() const {
  std::vector<EntryState> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) out.push_back(stateOf(*e));
  }
  std::sort(out.begin(), out.end(), [](const EntryState& a, const EntryState& b) { return a.id < b.id; });
  return out;
}

std::vector<EntryState> Scheduler::States(std::span<const EntryID> ids) const {
  std::vector<EntryState> out;
  out.reserve(ids.size());
  std::lock_guard lock(mu_);
  for (const EntryID id : ids) {
    if (const auto it = entries_.find(id); it != entries_.end()) out.push_back(stateOf(*it->second));
  }
  return out;
}

Seconds Scheduler::SettledThrough() const {
  int64_t bound = 0;
  {
    std::lock_guard lock(mu_);
    bound = fired_through_;
    if (running_) {
      // Every bucket due at or before the current second has been handed over
      // unless it is still queued.
      bound = std::max(bound, nowSeconds());
      if (!due_.Empty()) bound = std::min(bound, due_.TopDue() - 1);
    }
  }
  return Seconds(std::chrono::seconds(shared_->SettledBelow(bound)));
}

bool Scheduler::Running() const {
  std::lock_guard lock(mu_);
  return running_ && !quit_;
}

std::optional<Seconds> Scheduler::NextTime(EntryID id) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second->bucket == nullptr) return std::nullopt;
  return Seconds(std::chrono::seconds(it->second->bucket->due));
}

std::optional<Schedule> Scheduler::ScheduleOf(EntryID id) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second->schedule;
}

void Scheduler::loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    heartbeat_.Beat();
    if (!running_ || due_.Empty()) {
      wake_.wait_for(lock, base::Heartbeat::kBeatEvery);
      continue;
    }
    const std::chrono::system_clock::time_point first{std::chrono::seconds(due_.TopDue())};
    const auto now = now_();
    if (now < first) {
      noteStepBack(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
      // A relative wait runs on the steady clock: a step of the wall clock neither
      // stretches it nor the heartbeat's gaps, and the wall clock is read again on
      // every wake, a second apart at most.
      wake_.wait_for(lock, std::min<std::chrono::system_clock::duration>(first - now, base::Heartbeat::kBeatEvery));
      continue;
    }
    fireDue(lock, std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  }
}

void Scheduler::noteStepBack(int64_t now) {
  if (now >= fired_through_) {
    stepped_back_ = false;
    return;
  }
  if (stepped_back_) return;
  stepped_back_ = true;
  logger::Warnf(
      "cron: the wall clock stepped back %d s behind the newest second fired; nothing fires until it passes %s",
      fired_through_ - now, localText(fired_through_));
}

void Scheduler::fireDue(std::unique_lock<std::mutex>& lock, int64_t now) {
  fired_through_ = std::max(fired_through_, now);
  std::vector<std::pair<Entry*, int64_t>> batch;  // each with a reference for its firing, and its due second
  std::vector<std::shared_ptr<void>> seconds;     // what keeps each second of the batch open, by firing
  while (!due_.Empty() && due_.TopDue() <= now) {
    Bucket* const bucket = due_.Top();
    detach(bucket);
    // Opened before the bucket leaves the queue's view (under mu_), so that
    // SettledThrough never passes a second whose firings are on their way.
    std::shared_ptr<void> second;
    // Entries of one expression share their next time: compute it once per run of them.
    const Schedule* last_schedule = nullptr;
    std::optional<Seconds> last_next;
    for (Entry* e = bucket->head; e != nullptr;) {
      Entry* const following = e->next;
      e->bucket = nullptr;
      if (last_schedule == nullptr || !(*last_schedule == e->schedule)) {
        last_schedule = &e->schedule;
        last_next = e->schedule.Next(Seconds(std::chrono::seconds(now)));
      }
      link(e, last_next);
      // Skip this firing while the entry's previous one still runs.
      if (!e->running.exchange(true)) {
        e->Ref();
        if (!second) second = Shared::Open(shared_, bucket->due);
        batch.emplace_back(e, bucket->due);
        seconds.push_back(second);
      } else {
        e->last_skipped.store(bucket->due, std::memory_order_relaxed);
        base::metrics::Service().skipped.Inc();
      }
      e = following;
    }
    delete bucket;
  }
  if (batch.empty()) return;
  const uint64_t epoch = shared_->epoch.load();
  shared_->Begin(batch.size());
  lock.unlock();
  // In slices, so that the first firings run while the later ones are prepared.
  constexpr size_t kSlice = 4096;
  for (size_t from = 0; from < batch.size(); from += kSlice) {
    const size_t to = std::min(batch.size(), from + kSlice);
    std::vector<std::function<void()>> tasks;
    tasks.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      tasks.push_back(firing(batch[i].first, epoch, batch[i].second, std::move(seconds[i])));
    }
    spawn_(std::move(tasks));
  }
  lock.lock();
}

std::function<void()> Scheduler::firing(Entry* entry, uint64_t epoch, int64_t due, std::shared_ptr<void> second) {
  // Ends the firing when the task is done or dropped unrun.
  struct Ticket {
    Ticket(Entry* e, std::shared_ptr<Shared> s, uint64_t n, int64_t d, std::shared_ptr<void> open)
        : entry(e), shared(std::move(s)), epoch(n), due(d), second(std::move(open)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      // A firing a stop dropped never ran: its second is not settled here.
      if (!begun && !entry->removed.load()) shared->Dropped(due);
      entry->running.store(false);
      shared->End();
      entry->Unref();
    }
    Entry* const entry;
    const std::shared_ptr<Shared> shared;
    const uint64_t epoch;
    const int64_t due;
    const std::shared_ptr<void> second;
    bool begun = false;
  };
  auto ticket = std::make_shared<Ticket>(entry, shared_, epoch, due, std::move(second));
  return [ticket = std::move(ticket), due] {
    if (ticket->entry->removed.load() || ticket->shared->epoch.load() != ticket->epoch) return;
    ticket->begun = true;
    ticket->entry->job(Seconds(std::chrono::seconds(due)), ticket);
  };
}

void Scheduler::schedule(Entry* e, int64_t after) { link(e, e->schedule.Next(Seconds(std::chrono::seconds(after)))); }

void Scheduler::link(Entry* e, std::optional<Seconds> next) {
  if (!next) return;
  Bucket* const bucket = bucketAt(next->time_since_epoch().count());
  e->bucket = bucket;
  e->prev = nullptr;
  e->next = bucket->head;
  if (bucket->head != nullptr) bucket->head->prev = e;
  bucket->head = e;
}

Scheduler::Bucket* Scheduler::bucketAt(int64_t due) {
  Bucket*& cached = recent_[static_cast<uint64_t>(due) % recent_.size()];
  if (cached == nullptr || cached->due != due) {
    cached = new Bucket(due);
    due_.Push(cached, due);
  }
  return cached;
}

void Scheduler::unlink(Entry* e) {
  Bucket* const bucket = e->bucket;
  if (bucket == nullptr) return;
  (e->prev != nullptr ? e->prev->next : bucket->head) = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  e->bucket = nullptr;
  if (bucket->head == nullptr) {
    detach(bucket);
    delete bucket;
  }
}

// Takes a bucket out of the queue; its entries stay linked to it.
void Scheduler::detach(Bucket* b) {
  due_.Remove(b);
  Bucket*& cached = recent_[static_cast<uint64_t>(b->due) % recent_.size()];
  if (cached == b) cached = nullptr;
}

void Scheduler::clearBuckets() {
  due_.ForEach([](Bucket* bucket) {
    for (Entry* e = bucket->head; e != nullptr; e = e->next) e->bucket = nullptr;
    delete bucket;
  });
  due_.Clear();
  recent_.fill(nullptr);
}
}  // namespace kestrune::cron
