// Progress marks: per scope, the newest due second up to which every firing
// has been settled (started, refused, skipped or counted missed), kept in etcd
// so that it outlives Redis and the process that wrote it. A successor (a
// restart, a hand-over, a fail-over) catches up from the mark + 1.
//
// The active replica writes its scope's mark only in a transaction that holds
// while its lease holds the leader key: a deposed replica, however long it was
// frozen, cannot move the mark, and no clock is trusted for that. A lone
// process writes the same key without a guard. The writers go a few times per
// lease (a lone process every second) and once more when the process stops,
// after its firings ended. Redis forgetting every claim then doubles at most
// what was settled between the last mark and the predecessor's end: nothing
// for a stop, a writer's period plus the firings then in flight for a kill.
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

#include "src/base/context.h"
#include "src/etcd/client.h"

namespace kestrune::replica {

// The one scope while a single process fires every project of a deployment.
inline constexpr std::string_view kWholeScope = "all";
// "/<server_name, kestrune when empty>/progress/<scope>".
std::string MarkKey(const std::string& server_name, std::string_view scope);

struct Mark {
  int64_t through = 0;  // Unix second
  std::string by;       // the writer's identity
};
// {"through":<second>,"by":"<identity>"}: an operator reads it with etcdctl.
std::string FormatMark(const Mark& mark);
[[nodiscard]] Result<Mark> ParseMark(std::string_view text);

// What guards a replica's write: the leader key must still be `identity`'s
// under `lease`.
struct Holder {
  std::string key;
  std::string identity;
  int64_t lease = 0;
};

// The settled second to write now; none while it cannot be told yet.
using MarkSource = std::function<std::optional<int64_t>()>;

// One scope's mark. Thread-safe.
class Marks {
 public:
  Marks(std::shared_ptr<etcd::Client> etcd, std::string key, std::string identity);
  // Nothing is written before a source is set.
  void SetSource(MarkSource source);
  // The mark as etcd holds it: none when none was ever written.
  [[nodiscard]] Result<std::optional<Mark>> Read(const Context& ctx) const;
  // Writes the source's second when it moved past the last one written; under
  // `holder`'s guard when given. A failure is logged once per spell.
  void Write(const Context& ctx, const Holder* holder);
  const std::string& Key() const { return key_; }
  const std::string& By() const { return identity_; }  // the writer's identity
  uint64_t Writes() const;                             // writes sent so far

 private:
  const std::shared_ptr<etcd::Client> etcd_;
  const std::string key_, identity_;
  mutable std::mutex mu_;
  MarkSource source_;            // guarded by mu_
  int64_t written_ = INT64_MIN;  // guarded by mu_: the last second written
  uint64_t writes_ = 0;          // guarded by mu_
  bool failing_ = false;         // guarded by mu_
};

// A lone process's writer: a thread of its own writes every `every`, and Stop
// (called once the firings have ended) writes the final mark.
class LoneMarks {
 public:
  LoneMarks(std::shared_ptr<Marks> marks, std::chrono::milliseconds every);
  ~LoneMarks();
  LoneMarks(const LoneMarks&) = delete;
  LoneMarks& operator=(const LoneMarks&) = delete;
  void Start();
  void Stop();

 private:
  const std::shared_ptr<Marks> marks_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};
}  // namespace kestrune::replica
