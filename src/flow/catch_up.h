// Catch-up: the seconds a restart or a failover left unfired, fired once,
// late. When the service starts and when a replica becomes the active one,
// every entry's due seconds after the predecessor's progress mark (the newest
// second up to which it settled every firing), within the window, that the
// ledger does not hold are fired, oldest first (one due second after the
// other, each second's firings at once), through the same Fire as a live
// firing, judged and labelled by their due second. Seconds between the mark
// and the window are counted as missed. Without a mark (a deployment's first
// start) nothing is caught up: an older process may have run any second.
// Without a ledger nothing can tell which seconds after the mark ran: nothing
// is caught up, and that is counted. A second claimed by an earlier process
// whose run was never marked answered is in doubt: logged and counted, then
// skipped (at most once) or, with `refire`, taken over and fired again (at
// least once). Thread-safe.
//
// The progress mark this process writes comes from SettledThrough: the
// scheduler's settled second, held at the predecessor's mark while a catch-up
// opened with Open has not ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "src/cron/cron.h"
#include "src/flow/schedule_book.h"
#include "src/flow/schedule_entry.h"

namespace kestrune::flow {

// The scope's progress mark as the predecessor left it: none when none was
// ever written, an error when it cannot be read.
using MarkReader = std::function<Result<std::optional<cron::Seconds>>()>;

struct CatchUpOptions {
  std::chrono::seconds window{0};  // 0: nothing is caught up
  // Runs the tasks that begin the firings of one due second; none: on the
  // catch-up's own thread. Either way the catch-up waits for their ends.
  std::function<void(std::vector<std::function<void()>>)> runAll;
  MarkReader mark;      // none: no mark is ever found
  bool refire = false;  // fire a second in doubt again (for an engine that turns a repeat away)
  // Claims looked up in the ledger at once: a long window over many entries
  // is walked a chunk of seconds at a time, never built whole.
  size_t chunkKeys = 4096;
};

// What one catch-up did.
struct CatchUpTally {
  size_t fired = 0;   // firings handed to Fire: seconds the ledger did not hold (a claim may still lose)
  size_t missed = 0;  // due seconds after the mark but before the window
};

class CatchUp {
 public:
  // Holds the progress mark at the predecessor's until it ends, and reads that
  // mark once for every catch-up run under it.
  class Session;

  // Entries and their schedules come from `cron` and `book`.
  CatchUp(std::shared_ptr<const FiringServices> firing, std::shared_ptr<cron::Scheduler> cron,
          std::shared_ptr<ScheduleBook> book, CatchUpOptions options);

  std::chrono::seconds window() const { return options_.window; }
  // Opens a catch-up: from now on the mark does not move until it ends. Cheap;
  // call it where the need arises (a replica's "became active" hook).
  std::shared_ptr<Session> Open() const;
  // The entries of one project (a start-up registration), or every entry (a
  // replica become active), at `now`.
  CatchUpTally Project(std::string_view project, base::TimePoint now, Session& session) const;
  CatchUpTally All(base::TimePoint now, Session& session) const;
  // The progress mark to write now: the newest second up to which every
  // firing is settled; none while an open catch-up has not read its mark.
  std::optional<cron::Seconds> SettledThrough() const;
  // A stopping process catches nothing further up: the catch-ups under way
  // end at their next second (the mark stays where their sessions hold it),
  // waited for up to `wait`, so that none still calls out while the clients close.
  void Stop(std::chrono::milliseconds wait);

 private:
  struct Pins;
  struct Due {
    std::shared_ptr<const ScheduleEntry> entry;
    bool taken = false;  // a claim in doubt taken over: fired without claiming again
  };
  using Entries = std::vector<Due>;
  using Seconds = std::map<cron::Seconds, Entries>;
  CatchUpTally run(const std::vector<ScheduleBook::Item>& items, base::TimePoint now, Session& session) const;
  // Drops the seconds some process claimed already, in one look at the
  // ledger, so that a catch-up after a failover fires only what is missing;
  // counts (and with `refire` takes over) those in doubt. False when the
  // ledger did not answer.
  bool leaveOutClaimed(Seconds& seconds) const;
  // Fires `entries` late at `due` and returns once every firing has ended (a
  // minute at most: a stopping process ends nothing further).
  void fireSecond(cron::Seconds due, const Entries& entries) const;

  const std::shared_ptr<const FiringServices> firing_;
  const std::shared_ptr<cron::Scheduler> cron_;
  const std::shared_ptr<ScheduleBook> book_;
  const CatchUpOptions options_;
  const std::shared_ptr<Pins> pins_;
  struct Running {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;       // catch-ups under way
    bool stopping = false;  // guarded by mu
  };
  const std::shared_ptr<Running> running_ = std::make_shared<Running>();
};
}  // namespace kestrune::flow
