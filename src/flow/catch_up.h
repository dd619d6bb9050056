// Catch-up: the seconds a restart or a failover left unfired, fired once,
// late. When the service starts and when a replica becomes the active one,
// every entry's due seconds within the window that the ledger does not hold
// are fired, oldest first (one due second after the other, each second's
// firings at once), through the same Fire as a live firing, judged and
// labelled by their due second. Seconds before the window are counted as
// missed. Without a ledger nothing can tell which seconds ran: nothing is
// caught up, and that is counted too. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "src/cron/cron.h"
#include "src/flow/schedule_book.h"
#include "src/flow/schedule_entry.h"

namespace kestrune::flow {

struct CatchUpOptions {
  std::chrono::seconds window{0};  // 0: nothing is caught up
  // Runs the tasks that begin the firings of one due second; none: on the
  // catch-up's own thread. Either way the catch-up waits for their ends.
  std::function<void(std::vector<std::function<void()>>)> runAll;
};

// What one catch-up did.
struct CatchUpTally {
  size_t fired = 0;   // firings handed to Fire: seconds the ledger did not hold (a claim may still lose)
  size_t missed = 0;  // due seconds before the window, since the deployment's newest firing
};

class CatchUp {
 public:
  // Entries and their schedules come from `cron` and `book`.
  CatchUp(std::shared_ptr<const FiringServices> firing, std::shared_ptr<cron::Scheduler> cron,
          std::shared_ptr<ScheduleBook> book, CatchUpOptions options);

  std::chrono::seconds window() const { return options_.window; }
  // The entries of one project (a start-up registration), or every entry (a replica become active), at `now`.
  CatchUpTally Project(std::string_view project, base::TimePoint now) const;
  CatchUpTally All(base::TimePoint now) const;

 private:
  using Entries = std::vector<std::shared_ptr<const ScheduleEntry>>;
  using Seconds = std::map<cron::Seconds, Entries>;
  CatchUpTally run(const std::vector<ScheduleBook::Item>& items, base::TimePoint now) const;
  // Drops the seconds some process claimed already, in one look at the
  // ledger, so that a catch-up after a failover fires only what is missing.
  void leaveOutClaimed(Seconds& seconds) const;
  // Fires `entries` late at `due` and returns once every firing has ended (a
  // minute at most: a stopping process ends nothing further).
  void fireSecond(cron::Seconds due, const Entries& entries) const;

  const std::shared_ptr<const FiringServices> firing_;
  const std::shared_ptr<cron::Scheduler> cron_;
  const std::shared_ptr<ScheduleBook> book_;
  const CatchUpOptions options_;
};
}  // namespace kestrune::flow
