// The operator's views of the listener: the metrics in the text exposition
// format, the registered schedule entries, the health of the service and the
// probes an orchestrator asks (/livez: restart me when failing; /readyz: I do
// my work).
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "src/base/heartbeat.h"
#include "src/base/metrics.h"
#include "src/cron/cron.h"
#include "src/flow/schedule_book.h"
#include "src/flow/startup_registration.h"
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
  // The probes' own sources; none: not looked at.
  std::shared_ptr<const flow::StartupRegistration> startup;
  const base::Heartbeat* runLoop = nullptr;  // the process's run loop, which outlives the listener
};

// /livez fails once a loop's heartbeat is older than this: the loops beat every
// second, and a scheduler that starts a very large second's firings beats
// when it has handed them over.
inline constexpr std::chrono::seconds kLoopStale{10};

// /schedules pages: entries in the order of their ids (registration order),
// `limit` per page (kDefaultPage without one, at most kMaxPage); `after` takes
// the page on after the entry of that id, and the Link header (rel="next")
// names the next page while there is one. Pages are built one at a time: a
// request waits up to 5 s for its turn, and with four waiting already one more
// is answered 503 at once.
inline constexpr int64_t kDefaultPage = 500;
inline constexpr int64_t kMaxPage = 5000;

// Adds P + "/metrics", P + "/schedules", P + "/healthz", P + "/livez" and P + "/readyz".
// /livez: 200 "ok" while the scheduler's loop and the run loop go round, else
// 503 naming the loop; it asks no server, so a broker or a platform away does
// not get a healthy process restarted. /readyz: 200 "ok" once the scheduler
// runs, the start-up registration has ended, the broker is connected and the
// replica knows its role; else 503 with one line per reason.
void AddViews(httplib::Server& server, const std::string& prefix, const Sources& sources);
// kestrune_replica_active, _since_seconds and _lease_seconds_left, read from
// the replica's leadership at scrape time; none for a lone process.
std::vector<std::unique_ptr<base::metrics::GaugeFunc>> ReplicaGauges(const Sources& sources);
// kestrune_broker_connected: 1 while the broker connection is up, read at scrape time.
std::unique_ptr<base::metrics::GaugeFunc> BrokerGauge(const Sources& sources);
// The samples of kestrune_schedule_entries: entries per project.
std::vector<base::metrics::GaugeFunc::Sample> EntriesPerProject(const Sources& sources);
}  // namespace kestrune::diag
