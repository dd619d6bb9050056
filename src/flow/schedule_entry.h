// One schedule entry's firing: the year and last-day rules, the send rules,
// the run, and the retirement of a one-time flow. Everything an entry fires
// with is its own copy, fixed at registration.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/service_metrics.h"
#include "src/cron/cron.h"
#include "src/cron/schedule.h"
#include "src/flow/firing_ledger.h"
#include "src/flow/flow_start.h"
#include "src/flow/schedule_cron.h"

namespace kestrune::flow {

// The clients a firing uses; shared by every entry.
struct FiringServices {
  std::shared_ptr<FlowRecords> data;
  std::shared_ptr<FlowEngine> engine;
  base::Now now = base::SystemNow;
  FiringGate mayFire;
  // Claims each second before its run leaves; none: the fence alone decides.
  std::shared_ptr<FiringLedger> ledger;
  // A firing this long after its due second is counted missed, not started,
  // at every step (begun, claimed, its claim answered): a stalled dependency
  // that answers again brings no burst of stale runs, and no claim is taken
  // so late that the one it would duplicate has expired. 0: no bound.
  std::chrono::seconds misfire{0};
  base::metrics::ServiceMetrics* metrics = &base::metrics::Service();
  // Runs the rare platform calls a firing waits for (a flow's retirement);
  // none: on the firing's own thread.
  cron::Spawn blocking;
};

// One firing of an entry: the second it is due at, and whether it runs live
// or late, for a second missed while nobody fired. Both are judged by their
// due second (validity, year, last day, send rules) and carry it as their time.
struct Firing {
  cron::Seconds due;
  bool caughtUp = false;
  bool taken = false;  // the ledger's claim is this firing's already (taken over): not claimed again
};

enum class FiringOutcome : uint8_t { kStarted = 1, kSkipped, kRefused, kFailed, kMissed };
std::string_view OutcomeName(FiringOutcome outcome);

// How an entry's last firing ended: its due second, outcome and whether it
// was caught up, in one atomic word, so a firing pays one store and a reader
// never sees half of it.
class FiringRecord {
 public:
  struct Last {
    std::optional<cron::Seconds> due;  // none before the first firing
    FiringOutcome outcome = FiringOutcome::kStarted;
    bool caughtUp = false;
  };
  Last Read() const;
  void Set(cron::Seconds due, FiringOutcome outcome, bool caughtUp = false);

 private:
  std::atomic<int64_t> word_{-1};  // due second << 4 | caught up << 3 | outcome; -1: never fired
};

// What a firing reads and nothing else: the flow's drawing, its extra data and
// the rest of the record stay with the platform (an entry lives as long as the
// registration, and there is one per flow of every project).
struct ScheduleEntry {
  enum class Path { kAdd, kChange };
  Path path = Path::kChange;
  std::string project_id;
  std::string id;
  std::string name;
  std::string startTime;  // firings before it are skipped
  // JSON texts ("" when absent): a firing parses them in microseconds, and as
  // trees they would cost several times the memory for as long as the entry lives.
  std::string settings;       // for the send rules, as the cron derivation left them
  std::string eventSettings;  // add path: the event's own settings, which its runs carry
  std::string publishFlow;    // the published configuration a run starts
  ScheduleCron cron;
  // When the flow took this form (its record's last change, else its
  // creation; none when unreadable): a catch-up fires no second before it.
  std::optional<cron::Seconds> since;
  std::shared_ptr<FiringRecord> last = std::make_shared<FiringRecord>();  // written by the firings

  // What a firing reads is the same; `last` is the entry's history and
  // `since` when the record last changed, not part of it.
  bool operator==(const ScheduleEntry& o) const {
    return path == o.path && project_id == o.project_id && id == o.id && name == o.name && startTime == o.startTime &&
           settings == o.settings && eventSettings == o.eventSettings && publishFlow == o.publishFlow && cron == o.cron;
  }
};

// An entry holding what a firing of `record` reads. The add path passes the
// event's settings, taken before the cron derivation rewrote the record's.
ScheduleEntry NewScheduleEntry(ScheduleEntry::Path path, std::string_view project_id, FlowSchema record,
                               ScheduleCron cron, nlohmann::json event_settings = nullptr);

// True when the year rules let the entry fire in `year`.
bool YearAllows(const ScheduleCron& cron, int year);

// Starts one firing and returns without waiting on the platform: the ledger's
// claim and the run's request are answered on other threads, where the
// firing goes on. `hold` is released once the firing has ended. Reports by
// logging, metrics and the entry's record only.
void FireAsync(std::shared_ptr<const ScheduleEntry> entry, std::shared_ptr<const FiringServices> services,
               Firing firing, cron::Hold hold = nullptr);
// FireAsync, returning once the firing has ended.
void Fire(const ScheduleEntry& entry, const FiringServices& services, Firing firing);
}  // namespace kestrune::flow
