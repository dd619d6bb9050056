// The operator's views of the listener: the metrics in the text exposition
// format, the registered schedule entries and the health of the service.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "src/base/metrics.h"
#include "src/cron/cron.h"
#include "src/flow/schedule_book.h"
#include "src/mq/mq.h"
#include "src/replica/leadership.h"

namespace kestrune::diag {

// What the views read; an absent source reads as empty (metrics and profiles
// need none).
struct Sources {
  // Weak: the wiring's clean-up ends them while the listener may still serve.
  std::weak_ptr<cron::Scheduler> cron;
  std::weak_ptr<mq::MQ> mq;
  std::shared_ptr<flow::ScheduleBook> book;
  std::shared_ptr<replica::Leadership> replica;  // none for a lone process
};

// /schedules pages: entries in the order of their ids (registration order),
// `limit` per page (kDefaultPage without one, at most kMaxPage); `after` takes
// the page on after the entry of that id, and the Link header (rel="next")
// names the next page while there is one.
inline constexpr int64_t kDefaultPage = 500;
inline constexpr int64_t kMaxPage = 5000;

// Adds P + "/metrics", P + "/schedules" and P + "/healthz".
void AddViews(httplib::Server& server, const std::string& prefix, const Sources& sources);
// kestrune_replica_active, _since_seconds and _lease_seconds_left, read from
// the replica's leadership at scrape time; none for a lone process.
std::vector<std::unique_ptr<base::metrics::GaugeFunc>> ReplicaGauges(const Sources& sources);
// The samples of kestrune_schedule_entries: entries per project.
std::vector<base::metrics::GaugeFunc::Sample> EntriesPerProject(const Sources& sources);
}  // namespace kestrune::diag
