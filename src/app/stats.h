// Stats: the central object of the schedule service. It keeps the service
// subscribed to the schedule-flow events (also across reconnections), turns
// each event into a registration task, and registers every project at start.
// Every registration starts on a task of its own and logs its failure.
// Events can be lost (published while the service was disconnected, or a
// QoS 0 message dropped): every project is rebuilt from the platform's list
// after each reconnection and, spread over a period, once every period.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/apiclient/destination.h"
#include "src/app/event_admission.h"
#include "src/app/resync.h"
#include "src/app/schedule_event.h"
#include "src/app/warning_passes.h"
#include "src/base/coalescer.h"
#include "src/entitys/project_schema.h"
#include "src/flow/catch_up.h"
#include "src/flow/flow_schedule.h"
#include "src/flow/startup_registration.h"
#include "src/mq/mq.h"

namespace kestrune::bll {

// The platform's project list, as the project service answers it.
class ProjectSource {
 public:
  virtual ~ProjectSource() = default;
  [[nodiscard]] virtual Result<void> QueryProject(const Context& ctx, const nlohmann::json& query,
                                                  apiclient::Destination result) = 0;
};

using Spawn = std::function<void(std::function<void()>)>;

struct StatsOptions {
  std::string platform;  // "single", "multi", or none: which projects to serve
  std::string queue;     // RabbitMQ queue and exchange of the subscription
  std::string exchange;
  Spawn spawn;  // starts one registration task; the process executor when empty
  // Project rebuilds running at once; the others wait their turn. Each holds a
  // thread while it waits on the platform: a thousand projects at start-up took
  // 840 threads and some 70 MB of stacks and allocator caches, and registered no
  // sooner than on 16 (with a platform 20 ms away, 16 still serve 800 projects
  // a second).
  size_t rebuildsAtOnce = 16;
  // Added flows a project may have waiting for registration; past it the
  // project is rebuilt from the platform's list instead.
  size_t pendingAddsPerProject = 10000;
  base::Now now;  // when events arrive; the system clock when empty
  // Fires what the start-up missed, project by project once its first
  // registration is done; none: nothing is caught up.
  std::shared_ptr<flow::CatchUp> catchUp;
  // The timeout-warning passes: what they use, the Root user they start flows
  // as, and where they run (the process executor when empty).
  flow::WarningServices warnings;
  std::string rootUser;
  Spawn warningSpawn;
  // Every project is rebuilt once a period, spread over it (ResyncPlan); zero: never.
  std::chrono::seconds resync{0};
};

// When the timeout-warning pass runs: second 15 of every even minute.
inline constexpr std::string_view kCheckOffTagSpec = "15 0/2 * * * ?";

class Stats final : public mq::Callback, public std::enable_shared_from_this<Stats> {
 public:
  Stats(flow::ScheduleServices services, std::shared_ptr<mq::MQ> mq, std::shared_ptr<ProjectSource> projects,
        StatsOptions options);

  // Subscribes to "scheduleFlow/#". The queue client already delivers off its
  // own thread, so a message is read where it arrives and only its
  // registration becomes a task.
  [[nodiscard]] Result<void> ReceiveData();
  // Subscribes again; after a reconnection (any Connect but a first one with
  // no Lost before it, which is the start-up's connection) also rebuilds every
  // listed project on a task (RebuildListed): the events of the outage are gone.
  [[nodiscard]] Result<void> Connect(mq::MQ& mq) override;
  [[nodiscard]] Result<void> Lost(mq::MQ& mq) override;
  // A reconnection whose transport restored the subscription itself
  // (RabbitMQ): rebuilds every listed project on a task, as Connect does.
  [[nodiscard]] Result<void> Restored(mq::MQ& mq) override;
  // One event (see ParseScheduleEvent): a dropped event is logged, a usable
  // one starts its registration. Returns without waiting for it.
  void syncStatsRedisData(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload);
  // Starts one rebuild task per project and returns without waiting for them;
  // startup() follows them. A failing project list gives "查询项目错误,%s"; the
  // service cannot run without it. Then adds the periodic resync to the
  // scheduler (an every-second job) when StatsOptions::resync is set. Called once.
  [[nodiscard]] Result<void> StartCron();
  // Ends the catch-ups under way (see flow::CatchUp::Stop): a stop runs it
  // before the scheduler stops and the clients close.
  void StopCatchUp();
  // Starts a rebuild of every project the platform lists, through the same
  // bounded, per-project coalescing queue as the events, and returns how many
  // without waiting for them. A rebuild that changes nothing keeps every
  // entry and its next firing.
  [[nodiscard]] Result<size_t> RebuildListed(const Context& ctx);
  // Projects with a rebuild queued or running.
  size_t RebuildsActive() const { return rebuilds_->Active(); }
  [[nodiscard]] Result<std::vector<entitys::ProjectSchema>> GetProjects(const Context& ctx);
  // Adds the timeout-warning job to the scheduler: each firing runs
  // checkOffTag and logs its outcome. A spec the scheduler refuses adds nothing
  // and is returned: a mistyped App.CheckOffTag must not silence every alarm.
  [[nodiscard]] Result<void> CheckOffTag(std::string_view spec);
  // Starts one timeout pass per project (WarningPasses) and returns without
  // waiting for them. A failing project list skips this pass only
  // ("查询项目错误,%s"): the next one may find the platform back.
  [[nodiscard]] Result<void> checkOffTag();

  const flow::ScheduleServices& services() const { return services_; }
  // The start-up registration's progress (the readiness probe reads it).
  const std::shared_ptr<flow::StartupRegistration>& startup() const { return startup_; }
  // Projects whose timeout pass is queued or running.
  size_t PassesRunning() const { return passes_->Running(); }

 private:
  Context subscriptionContext() const;
  // The one place registrations start; `arrived` is when the event came.
  void startRegistration(const Context& ctx, ScheduleEvent event, base::TimePoint arrived) const;
  void startRebuild(const std::string& project, base::TimePoint arrived) const;
  // One second of the periodic resync: the projects due, and the list read on a task when a period begins.
  void resyncTurn(const std::shared_ptr<ResyncPlan>& plan, cron::Seconds now);
  void rebuildAfterReconnection();

  const flow::ScheduleServices services_;
  // Weak: the queue client holds Stats as its connection callback, and the wiring owns both.
  const std::weak_ptr<mq::MQ> mq_;
  const std::shared_ptr<ProjectSource> projects_;
  const StatsOptions options_;
  // Rebuilds by project: a burst of "change" events costs one rebuild after
  // the running one, which reads the platform's latest list.
  const std::shared_ptr<base::Coalescer> rebuilds_;
  // Adds by project: one registration task per project drains its queue, so
  // a burst of adds holds one thread, and at most rebuildsAtOnce run at once.
  const std::shared_ptr<PendingAdds> pendingAdds_;
  const std::shared_ptr<base::Coalescer> adds_;
  // Null when the deployment has no project list (neither "single" nor "multi").
  const std::shared_ptr<KnownProjects> known_;
  // Projects listed at start whose first registration has not yet caught up.
  const std::shared_ptr<StartupCatchUp> startupCatchUp_;
  const std::shared_ptr<flow::StartupRegistration> startup_;
  const std::shared_ptr<WarningPasses> passes_;
  // Connection events seen: whether a Connect was, and a Lost, since the subscription.
  std::atomic<bool> connected_{false};
  std::atomic<bool> lost_{false};
};

// Subscribes, then registers Stats for connection events. A failed first
// subscription gives "启动实时数据订阅错误: %s".
[[nodiscard]] Result<std::shared_ptr<Stats>> NewStats(flow::ScheduleServices services, std::shared_ptr<mq::MQ> mq,
                                                      std::shared_ptr<ProjectSource> projects, StatsOptions options);
}  // namespace kestrune::bll
