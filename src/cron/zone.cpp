/*
 * Finds the UTC offset in force at an instant by sampling localtime_r over fixed stretches of 2^25
 * seconds and remembering the changes found. A lookup shifts the instant down to a stretch index,
 * takes that stretch from the thread's own copy, the locked map or a fresh build, and
 * binary-searches its changes. Built stretches are immutable, so reading one needs no lock.
 */
#include "src/cron/zone.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrune::cron {
namespace {

constexpr int kChunkBits = 25;            // about 388 days per stretch
constexpr int64_t kMargin = 2 * 86400;    // a stretch also knows the changes just before it
// Only the two ends of a step are compared, so two changes inside one that cancel out would go
// unseen.
constexpr int64_t kProbeStep = 6 * 3600;  // offset changes lie further apart than this
constexpr size_t kMaxChunks = 4096;

struct Transition {
  int64_t at;
  int32_t before, after;
};

struct Chunk {
  int64_t index;
  int32_t first_offset;  // at the start of the margin
  std::vector<Transition> transitions;
};

int32_t offsetAt(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// The first instant in (lo, hi] with an offset other than offsetAt(lo).
int64_t findChange(int64_t lo, int64_t hi, int32_t lo_offset) {
  // lo keeps lo_offset and hi a different one, so a six-hour step narrows to one second in at most
  // 15 halvings.
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (offsetAt(mid) == lo_offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

std::shared_ptr<const Chunk> buildChunk(int64_t index) {
  auto chunk = std::make_shared<Chunk>();
  chunk->index = index;
  const int64_t start = (index << kChunkBits) - kMargin;
  const int64_t end = (index + 1) << kChunkBits;
  int32_t offset = offsetAt(start);
  chunk->first_offset = offset;
  for (int64_t probe = start; probe < end;) {
    const int64_t next = std::min(probe + kProbeStep, end);
    const int32_t next_offset = offsetAt(next);
    if (next_offset != offset) {
      const int64_t at = findChange(probe, next, offset);
      const int32_t after = offsetAt(at);
      chunk->transitions.push_back({at, offset, after});
      offset = after;
      probe = at;
      continue;
    }
    probe = next;
  }
  return chunk;
}

struct Cache {
  std::mutex mu;
  std::unordered_map<int64_t, std::shared_ptr<const Chunk>> chunks;  // guarded by mu
  std::atomic<uint64_t> generation{0};
};

Cache& cache() {
  static auto* c = new Cache();  // never destroyed: used by threads that outlive statics
  return *c;
}

std::shared_ptr<const Chunk> chunkFor(int64_t index) {
  // One stretch per thread covers nearly every call without taking the lock.
  thread_local std::shared_ptr<const Chunk> last;
  thread_local uint64_t last_generation = 0;
  Cache& c = cache();
  // Read before locking: a reset that slips in between leaves the new copy tagged with the old
  // number, which costs one more map lookup but keeps nothing stale.
  const uint64_t generation = c.generation.load(std::memory_order_acquire);
  if (last && last->index == index && last_generation == generation) return last;
  std::lock_guard lock(c.mu);
  auto it = c.chunks.find(index);
  if (it == c.chunks.end()) {
    // Threads still holding a dropped stretch keep it alive through their shared_ptr.
    if (c.chunks.size() >= kMaxChunks) c.chunks.clear();
    it = c.chunks.emplace(index, buildChunk(index)).first;
  }
  last = it->second;
  last_generation = generation;
  return last;
}
}  // namespace

ZoneSpan LocalSpanAt(int64_t t) {
  // The shift rounds down before 1970 too: -1 gives index -1, whose stretch ends at 0, where a
  // division would give index 0.
  const int64_t index = t >> kChunkBits;
  const auto chunk = chunkFor(index);
  const int64_t chunk_end = (index + 1) << kChunkBits;
  const auto& list = chunk->transitions;
  const auto after =
      std::upper_bound(list.begin(), list.end(), t, [](int64_t v, const Transition& tr) { return v < tr.at; });
  ZoneSpan span{};
  span.end = after == list.end() ? chunk_end : std::min(after->at, chunk_end);
  if (after == list.begin()) {
    // No change is known up to t, so begin is merely the margin's start and the repeat range is
    // empty.
    span.begin = (index << kChunkBits) - kMargin;
    span.offset = chunk->first_offset;
    span.repeat_until = span.begin;
    return span;
  }
  const Transition& at = *(after - 1);
  span.begin = at.at;
  span.offset = at.after;
  // Going from -14400 to -18000 repeats 3600 seconds of wall time; a forward change leaves the
  // range empty.
  span.repeat_until = at.before > at.after ? at.at + (at.before - at.after) : at.at;
  return span;
}

std::string LocalText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::to_string(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

void ResetLocalZone() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.chunks.clear();
  // Clearing the map alone would leave each thread's last copy in use.
  c.generation.fetch_add(1, std::memory_order_release);
}
}  // namespace kestrune::cron
