#include "src/app/providers.h"

#include <sys/resource.h>
#include <unistd.h>

#include "src/apiclient/centre.h"
#include "src/app/adapters.h"
#include "src/app/flow_records_adapter.h"
#include "src/app/table_records_adapter.h"
#include "src/config/store.h"
#include "src/interfaces/data_client.h"

namespace kestrune::app {

base::Executor& WarningExecutor() {
  // Never destroyed, as the process executor: passes may still run at exit.
  static auto* executor = new base::Executor(kWarningThreads);
  return *executor;
}

bll::Spawn WarningSpawn() {
  return [](std::function<void()> task) {
    WarningExecutor().Go([task = std::move(task)] {
      // Its threads run nothing else: a lower priority, taken once per thread,
      // lets schedule firings and events go first when the CPU is short.
      static thread_local const bool lowered = setpriority(PRIO_PROCESS, gettid(), kWarningNice) == 0;
      (void)lowered;
      task();
    });
  };
}

base::Executor& EtcdExecutor() {
  // The watches, discovery's first reads and the token's fetches, apart from
  // the firings: a burst of firings that fills the process executor (a replica
  // become active, its catch-up) waits on these, and would otherwise wait for
  // a thread that only its own end can free. Never destroyed: watches may
  // still run at exit.
  static auto* executor = new base::Executor(128);
  return *executor;
}

base::Executor& FiringExecutor() {
  // Slices of a due second's firings: each firing computes its rules, then
  // waits for the ledger and the engine without a thread. Never destroyed.
  static auto* executor = new base::Executor(kFiringThreads);
  return *executor;
}

Result<etcd::Connected> InitEtcd(const config::EtcdSection& c) { return etcd::New(c, EtcdExecutor()); }

Result<redisdb::RedisDB> InitRedisDB(const config::RedisSection& c) { return redisdb::NewRedisDB(c); }

Result<mq::Client> InitMQ(const config::MQSection& c) { return mq::NewMQ(c, base::ProcessExecutor()); }

Result<apiclient::Built> InitAPIClient(std::shared_ptr<etcd::Client> cli, const config::APISection& c) {
  apiclient::Config cfg = c;
  if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = apiclient::kDefaultEtcdConfig;
  auto centre = apiclient::ReadCentre(cli, cfg.EtcdConfig);
  if (!centre) return Unexpected(centre.error());
  if (auto merged = config::Settings().Merge(*centre); !merged) {
    return Unexpected(Errorf("合并配置错误, %w", merged.error()));
  }
  auto settled = apiclient::SettleConfig(std::move(cfg), config::Settings().Section("App.API"));
  if (!settled) return Unexpected(settled.error());
  return apiclient::BuildClient(std::move(cli), std::move(*settled));
}

Result<std::shared_ptr<replica::Leadership>> InitReplicas(std::shared_ptr<etcd::Client> cli, const config::Config& cfg,
                                                          std::shared_ptr<replica::Marks> marks) {
  const config::ReplicasSection& r = cfg.Replicas;
  if (!r.Enable) return std::shared_ptr<replica::Leadership>();
  // etcd grants no lease shorter than about two seconds.
  if (r.LeaseSeconds != 0 && (r.LeaseSeconds < 2 || r.LeaseSeconds > 3600)) {
    return Unexpected(Errorf("App.Replicas.LeaseSeconds 须在 2 到 3600 之间: %d", r.LeaseSeconds));
  }
  replica::Options options{.key = replica::LeaderKey(cfg.ServerName),
                           .identity = marks ? marks->By() : replica::Identity(),
                           .marks = std::move(marks)};
  if (r.LeaseSeconds != 0) options.lease = std::chrono::seconds(r.LeaseSeconds);
  auto leadership = std::make_shared<replica::Leadership>(std::move(cli), std::move(options));
  leadership->Start();
  return leadership;
}

std::shared_ptr<interfaces::DataAquisitionClient> InitGrpcDataAcquisitionClient(
    std::shared_ptr<apiclient::Client> client) {
  return interfaces::NewDataAquisitionClient(std::move(client));
}

Result<std::chrono::seconds> CatchUpWindow(const config::Config& cfg) {
  int64_t window = cfg.CatchUp.WindowSeconds;
  if (window == -1) {
    // A failover misses at most the lease; 5 s more cover the successor's first second and clocks.
    // A lone process's restart (a deploy) takes longer: a minute.
    window = cfg.Replicas.Enable ? (cfg.Replicas.LeaseSeconds != 0 ? cfg.Replicas.LeaseSeconds : 5) + 5 : 60;
  }
  if (window < 0 || window > 3600) {
    return Unexpected(Errorf("App.CatchUp.WindowSeconds 须在 0 到 3600 之间: %d", cfg.CatchUp.WindowSeconds));
  }
  return std::chrono::seconds(window);
}

Result<std::chrono::seconds> MisfireBound(const config::Config& cfg, std::chrono::seconds window) {
  const int64_t misfire = cfg.CatchUp.MisfireSeconds;
  if (misfire == -1) return std::max(std::chrono::seconds(60), window);
  if (misfire < window.count() || misfire > 86400) {
    return Unexpected(
        Errorf("App.CatchUp.MisfireSeconds 须在 WindowSeconds (%d) 到 86400 之间: %d", window.count(), misfire));
  }
  return std::chrono::seconds(misfire);
}

Result<size_t> RebuildListBytes(const config::Config& cfg) {
  const int64_t mib = cfg.Rebuilds.ListMiB;
  if (mib == 0) return cache::kListBytes;
  if (mib < 16 || mib > 65536) return Unexpected(Errorf("App.Rebuilds.ListMiB 须在 16 到 65536 之间: %d", mib));
  return static_cast<size_t>(mib) << 20;
}

Result<std::shared_ptr<bll::Stats>> InitStats(const Wiring& built, const config::Config& cfg) {
  auto window = CatchUpWindow(cfg);
  if (!window) return Unexpected(window.error());
  auto listBytes = RebuildListBytes(cfg);
  if (!listBytes) return Unexpected(listBytes.error());
  auto resync = bll::ResyncPeriod(cfg.ResyncSeconds);
  if (!resync) return Unexpected(resync.error());
  auto misfire = MisfireBound(cfg, *window);
  if (!misfire) return Unexpected(misfire.error());
  flow::ScheduleServices services;
  services.redis = built.redis;
  services.cron = built.cron;
  services.flows = std::make_shared<cache::FlowCache>(base::SystemNow, *listBytes);
  services.tasks = std::make_shared<flow::CronTaskMap>();
  services.book = std::make_shared<flow::ScheduleBook>();
  auto& firing = *services.firing;
  firing.data = std::make_shared<FlowRecordsAdapter>(built.data);
  firing.engine = std::make_shared<FlowEngineAdapter>(built.api);
  if (built.replica) {
    firing.mayFire = [replica = built.replica](std::string_view, base::TimePoint due) { return replica->MayFire(due); };
  }
  // A flow's retirement waits on the platform: off the firing slices.
  firing.blocking = [](std::function<void()> task) { base::ProcessExecutor().Go(std::move(task)); };
  firing.misfire = *misfire;
  // No firing claims a second older than the misfire bound (at least the
  // catch-up window): claims outlive it by a minute of clocks and requests on
  // their way, so a late claim never finds the one it would duplicate expired.
  if (cfg.CatchUp.Ledger) {
    firing.ledger = std::make_shared<flow::RedisLedger>(
        built.redis, flow::RedisLedgerOptions{
                         .keep = *misfire + std::chrono::seconds(60),
                         .owner = built.marks ? built.marks->By() : replica::Identity(),
                         .maySend =
                             [gate = firing.mayFire, misfire = *misfire](std::string_view project, cron::Seconds due) {
                               // The firing judged its second already; here only the fence as it stands now
                               // (a caught-up second was due before this replica took over) and the bound.
                               const base::TimePoint now = base::SystemNow();
                               return now - due <= misfire && (!gate || gate(project, now));
                             },
                         .spawn = firing.blocking});
  }
  bll::StatsOptions options;
  options.warnings.flows = services.flows;
  options.warnings.flowRecords = firing.data;
  options.warnings.tables = {built.redis, std::make_shared<TableRecordsAdapter>(built.data),
                             std::make_shared<cache::TableCache>(), std::make_shared<cache::TableDataCache>()};
  options.warnings.engine = firing.engine;
  options.warnings.intervals = std::make_shared<flow::TriggerIntervalMap>(built.redis);
  options.warnings.mayFire = firing.mayFire;
  options.rootUser = cfg.Root.UserName;
  // Passes wait on the platform: a pool of their own keeps them from taking
  // the threads that schedule firings and events run on.
  options.warningSpawn = WarningSpawn();
  options.platform = cfg.Platform;
  options.queue = cfg.MQ.RabbitMQ.Queue;
  options.exchange = cfg.MQ.RabbitMQ.Exchange;
  options.resync = *resync;
  if (cfg.CatchUp.Uncertain != "skip" && cfg.CatchUp.Uncertain != "refire") {
    return Unexpected(Errorf("App.CatchUp.Uncertain 须为 skip 或 refire: %q", cfg.CatchUp.Uncertain));
  }
  flow::CatchUpOptions catchUp{.window = *window, .refire = cfg.CatchUp.Uncertain == "refire"};
  if (built.marks) {
    catchUp.mark = [marks = built.marks]() -> Result<std::optional<cron::Seconds>> {
      const auto call = base::WithTimeout(Context::Background(), std::chrono::seconds(5));
      auto mark = marks->Read(call.ctx);
      if (!mark) return Unexpected(mark.error());
      if (!*mark) return std::optional<cron::Seconds>();
      return std::optional<cron::Seconds>(cron::Seconds(std::chrono::seconds((*mark)->through)));
    };
  }
  options.catchUp = std::make_shared<flow::CatchUp>(services.firing, built.cron, services.book, std::move(catchUp));
  if (built.replica && window->count() > 0) {
    // A replica that takes over fires what nobody fired meanwhile; off its
    // thread, which renews the lease. The session holds the mark from here.
    built.replica->OnActive([catchUp = std::weak_ptr<flow::CatchUp>(options.catchUp)](std::string_view) {
      auto c = catchUp.lock();
      if (!c) return;
      base::ProcessExecutor().Go([catchUp, session = c->Open()] {
        if (auto c = catchUp.lock()) c->All(base::SystemNow(), *session);
      });
    });
  }
  const std::weak_ptr<flow::CatchUp> settled = options.catchUp;
  auto stats = bll::NewStats(std::move(services), built.mq, std::make_shared<ProjectSourceAdapter>(built.api),
                             std::move(options));
  if (stats && built.marks) {
    // Set once the start-up's catch-up session holds the mark (Stats opened it).
    built.marks->SetSource([catchUp = settled]() -> std::optional<int64_t> {
      auto c = catchUp.lock();
      auto through = c ? c->SettledThrough() : std::nullopt;
      if (!through) return std::nullopt;
      return through->time_since_epoch().count();
    });
  }
  return stats;
}

namespace {
// Moves a provider's object into the wiring and hands its clean-up on.
template <class Built, class Take>
Result<base::Cleanup> keep(Result<Built> made, Take take) {
  if (!made) return Unexpected(made.error());
  take(*made);
  return std::move(made->cleanup);
}
}  // namespace

std::vector<ProviderStep> ServiceProviders(const config::Config& cfg) {
  return {
      {"InitEtcd",
       [&cfg](Wiring& w) { return keep(InitEtcd(cfg.Etcd), [&](etcd::Connected& c) { w.etcd = c.client; }); }},
      {"InitRedisDB",
       [&cfg](Wiring& w) { return keep(InitRedisDB(cfg.Redis), [&](redisdb::RedisDB& r) { w.redis = r.client; }); }},
      {"InitMQ", [&cfg](Wiring& w) { return keep(InitMQ(cfg.MQ), [&](mq::Client& c) { w.mq = c.mq; }); }},
      {"InitAPIClient",
       [&cfg](Wiring& w) {
         return keep(InitAPIClient(w.etcd, cfg.API), [&](apiclient::Built& b) { w.api = b.client; });
       }},
      {"InitGrpcDataAcquisitionClient",
       [](Wiring& w) -> Result<base::Cleanup> {
         w.data = InitGrpcDataAcquisitionClient(w.api);
         return base::Cleanup();
       }},
      {"InitReplicas",
       [&cfg](Wiring& w) -> Result<base::Cleanup> {
         w.marks = std::make_shared<replica::Marks>(w.etcd, replica::MarkKey(cfg.ServerName, replica::kWholeScope),
                                                    replica::Identity());
         auto leadership = InitReplicas(w.etcd, cfg, w.marks);
         if (!leadership) return Unexpected(leadership.error());
         w.replica = std::move(*leadership);
         // Either runs after the scheduler's clean-up has stopped the firings,
         // so that the final mark covers them.
         if (w.replica) return base::Cleanup([replica = w.replica] { replica->Stop(); });
         auto lone = std::make_shared<replica::LoneMarks>(w.marks, std::chrono::seconds(1));
         lone->Start();
         return base::Cleanup([lone] { lone->Stop(); });
       }},
      {"InitCron",
       [](Wiring& w) {
         return keep(cron::InitCron(FiringExecutor(), cron::kPlatformDialect, kFiringThreads),
                     [&](cron::CronInit& c) { w.cron = c.cron; });
       }},
      {"NewStats",
       [&cfg](Wiring& w) -> Result<base::Cleanup> {
         auto stats = InitStats(w, cfg);
         if (!stats) return Unexpected(stats.error());
         w.stats = std::move(*stats);
         // First of the stop: no catch-up calls out once the scheduler and the clients go.
         return base::Cleanup([stats = w.stats] { stats->StopCatchUp(); });
       }},
  };
}
}  // namespace kestrune::app
