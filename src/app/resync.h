// When each project's periodic rebuild from the platform's list is due. An
// event can be lost on its way (a QoS 0 message dropped, one published while
// the service was disconnected), and only a rebuild then brings the project's
// entries in step again. The project list is read once a period and project i
// of n is rebuilt i*period/n into it, so a thousand projects read their flow
// lists a few a second, not all at once. Times are the scheduler's whole
// seconds; the caller reads the list and starts the rebuilds. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/cron/schedule.h"

namespace kestrune::bll {

// App.ResyncSeconds as it applies: -1 gives 300 s, 0 none; below -1 or above a
// day it is refused, naming the setting.
[[nodiscard]] Result<std::chrono::seconds> ResyncPeriod(int64_t setting);

class ResyncPlan {
 public:
  struct Turn {
    bool readList = false;             // a period begins: read the project list, then Listed
    std::vector<std::string> rebuild;  // the projects due now
  };

  // The first period begins at `start` with nothing listed: the start-up has
  // just rebuilt every project, so the list is first read one period later.
  ResyncPlan(std::chrono::seconds period, cron::Seconds start);

  // At second `now`: the projects whose turn has come and not yet been given,
  // and whether the period is over. Once it is, a new one begins at `now`,
  // with the projects of the last one not yet given dropped (the new list
  // serves them), and no list is asked for again until Listed.
  Turn Due(cron::Seconds now);
  // The list read for the period under way; empty when it could not be read,
  // in which case the next period tries again.
  void Listed(std::vector<std::string> projects);

 private:
  const std::chrono::seconds period_;
  std::mutex mu_;  // guards the members below
  cron::Seconds begun_;
  std::vector<std::string> projects_;  // this period's list
  size_t given_ = 0;                   // projects_[0, given_) were handed out
  bool reading_ = false;               // a list was asked for and has not come
};
}  // namespace kestrune::bll
