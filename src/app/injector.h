// The wiring of the service objects: a fixed list of provider steps, run in
// order, each using what the earlier ones built. Their clean-ups are the steps
// of a stop, newest first. Built once on the start-up path; not thread-safe
// while it runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/apiclient/client.h"
#include "src/app/run.h"
#include "src/app/stats.h"
#include "src/base/cleanup.h"
#include "src/config/records.h"
#include "src/cron/cron.h"
#include "src/etcd/client.h"
#include "src/interfaces/data.h"
#include "src/mq/mq.h"
#include "src/redisdb/client.h"
#include "src/replica/leadership.h"

namespace kestrune::app {

// The result of the wiring. It owns neither object: their clean-up is the wiring's.
struct Injector {
  std::shared_ptr<etcd::Client> Client;
  std::shared_ptr<bll::Stats> StatsBll;
  // What the diagnostic listener reads.
  std::shared_ptr<cron::Scheduler> Cron;
  std::weak_ptr<mq::MQ> MQ;
  std::shared_ptr<replica::Leadership> Replica;  // none unless App.Replicas.Enable
};

// What the providers have built so far; each step fills its own member.
struct Wiring {
  std::shared_ptr<etcd::Client> etcd;
  std::shared_ptr<replica::Leadership> replica;
  std::shared_ptr<replica::Marks> marks;  // the deployment's progress mark, replicas or not
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<cron::Scheduler> cron;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<apiclient::Client> api;
  std::shared_ptr<interfaces::DataAquisitionClient> data;
  std::shared_ptr<bll::Stats> stats;
};

// One provider: builds its object into the wiring and returns its clean-up
// (empty when it has none).
struct ProviderStep {
  std::string name;
  std::function<Result<base::Cleanup>(Wiring&)> provide;
};

// The service's steps in their fixed order: etcd, Redis, MQ, API client, data
// access client, the replicas' leadership, cron scheduler, Stats. A stop runs
// their clean-ups the other way round: the firings end first, then the lease
// is given back, and only then are the clients closed, so that a broker or a
// platform that no longer answers cannot hold up either. `cfg` must outlive
// the steps.
std::vector<ProviderStep> ServiceProviders(const config::Config& cfg);

struct Wired {
  Injector injector;
  // The steps' clean-ups as steps of a stop, newest first, named after their
  // provider; each keeps the objects alive.
  std::vector<StopStep> stop;
  // Runs `stop` (RunStopSteps).
  base::Cleanup cleanup;
};

// Runs `steps` in order. When a step fails, or `ctx` is done before the next
// one, the clean-ups of the steps done run as a stop and the error (the
// step's unchanged, or the context's) is returned; a failed step's own
// clean-up, if any, is not run.
[[nodiscard]] Result<Wired> BuildInjector(const Context& ctx, const std::vector<ProviderStep>& steps);
// The service's wiring over the loaded configuration C.
[[nodiscard]] Result<Wired> BuildInjector(const Context& ctx);
}  // namespace kestrune::app
