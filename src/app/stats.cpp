/*
 * Turns schedule-flow messages, the start-up, reconnections and a periodic timer into registration
 * work per project. A message is parsed where it arrives; an add is queued for its project and a
 * change starts a rebuild, each through a coalescer that hands tasks to the spawn function. Before
 * touching the flows, a task asks the known-project set, if there is one, whether the project is
 * listed. The start-up, reconnections and the resync read the project list first and then use the
 * same rebuild path. Jobs and callbacks hold Stats weakly, so one that outlives it does nothing.
 */
#include "src/app/stats.h"

#include "src/base/executor.h"
#include "src/base/service_metrics.h"
#include "src/logger/logger.h"

namespace kestrune::bll {
namespace {

constexpr auto kTaskTimeout = std::chrono::seconds(60);
// The periodic resync looks every second for the projects whose turn has come.
constexpr std::string_view kEverySecond = "* * * * * ?";

// The order matters: warningSpawn falls back to spawn after spawn has its own default, so a caller
// who sets just spawn gets the warning passes on it too.
StatsOptions withSpawn(StatsOptions o) {
  if (!o.now) o.now = base::SystemNow;
  if (!o.spawn) o.spawn = [](std::function<void()> task) { base::ProcessExecutor().Go(std::move(task)); };
  if (!o.warningSpawn) o.warningSpawn = o.spawn;
  return o;
}

// Gives "" when the id is missing or not a string; such a flow is still queued, and a failure is
// then logged with a blank flow name.
std::string flowId(const nlohmann::json& flow_data) {
  auto id = flow_data.find("id");
  return id != flow_data.end() && id->is_string() ? id->get<std::string>() : "";
}

// Each call builds a separate coalescer with its own limit. Rebuilds and adds therefore do not
// share slots: with the default of 16, up to 32 tasks can run together.
std::shared_ptr<base::Coalescer> coalescer(const StatsOptions& o) {
  return std::make_shared<base::Coalescer>(
      [spawn = o.spawn](base::Coalescer::Task task) {
        spawn(std::move(task));
        // Spawn returns nothing, so each task is reported as accepted. With an inline spawn the
        // task has already finished here.
        return true;
      },
      o.rebuildsAtOnce);
}

// A platform other than these two exact spellings is no error: "Multi" or "" gives an empty list,
// and callers then have no project to work on.
Result<std::vector<entitys::ProjectSchema>> projectList(const Context& ctx, ProjectSource& source,
                                                        const std::string& platform) {
  std::vector<entitys::ProjectSchema> projects;
  if (platform == "single") {
    projects.push_back({"default", "默认项目", true, false});
  } else if (platform == "multi") {
    const nlohmann::json query = {{"project", {{"id", 1}, {"name", 1}, {"status", 1}, {"hasSSO", 1}}}};
    if (auto ok = source.QueryProject(ctx, query, &projects); !ok) {
      // Callers such as StartCron add their own prefix, so the text there reads "查询项目错误,查询项目错误:
      // ...".
      return Unexpected(Errorf("查询项目错误: %s", ok.error()));
    }
  }
  return projects;
}

std::vector<std::string> idsOf(const std::vector<entitys::ProjectSchema>& projects) {
  std::vector<std::string> ids;
  for (const auto& p : projects) ids.push_back(p.ID);
  return ids;
}

std::shared_ptr<KnownProjects> knownProjects(const std::shared_ptr<ProjectSource>& source, const StatsOptions& o) {
  // A null result switches the admission check off: the tasks test the pointer first and then
  // serve whatever project an event names.
  if (o.platform != "single" && o.platform != "multi") return nullptr;
  return std::make_shared<KnownProjects>(
      [source, platform = o.platform](const Context& ctx) -> Result<std::vector<std::string>> {
        auto projects = projectList(ctx, *source, platform);
        if (!projects) return Unexpected(projects.error());
        return idsOf(*projects);
      },
      o.now);
}

void ignored(const Context& ctx, const std::string& project) {
  logger::WithContext(ctx).Warnf("忽略项目 %s 的事件: 平台的项目列表中没有该项目", project);
}
}  // namespace

// Members initialize in declaration order, so options_ has its defaults filled in before the
// coalescers, known_ and passes_ read it. The catch-up runs on the process executor even when the
// caller supplies a spawn.
Stats::Stats(flow::ScheduleServices services, std::shared_ptr<mq::MQ> mq, std::shared_ptr<ProjectSource> projects,
             StatsOptions options)
    : services_(std::move(services)),
      mq_(std::move(mq)),
      projects_(std::move(projects)),
      options_(withSpawn(std::move(options))),
      rebuilds_(coalescer(options_)),
      pendingAdds_(std::make_shared<PendingAdds>(options_.pendingAddsPerProject)),
      adds_(coalescer(options_)),
      known_(knownProjects(projects_, options_)),
      startupCatchUp_(std::make_shared<StartupCatchUp>(
          options_.catchUp, options_.now,
          [](std::function<void()> task) { base::ProcessExecutor().Go(std::move(task)); })),
      startup_(std::make_shared<flow::StartupRegistration>()),
      passes_(std::make_shared<WarningPasses>(options_.warnings, options_.rootUser, options_.warningSpawn)) {}

Context Stats::subscriptionContext() const {
  return mq::WithExchange(mq::WithQueue(Context::Background(), options_.queue), options_.exchange);
}

Result<void> Stats::ReceiveData() {
  std::weak_ptr<Stats> weak = weak_from_this();
  auto mq = mq_.lock();
  // The client is held weakly, so it may be gone by now; the locked pointer keeps it alive for the
  // Consume call.
  if (!mq) return Unexpected(Error::New("消息队列客户端已关闭"));
  return mq->Consume(
      subscriptionContext(), {"scheduleFlow", "#"}, 3,
      [weak](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
        if (auto self = weak.lock()) self->syncStatsRedisData(topic, parts, payload);
      });
}

Result<void> Stats::Connect(mq::MQ&) {
  logger::Debugf("连接后订阅实时数据");
  if (auto ok = ReceiveData(); !ok) return Unexpected(Errorf("再次启动实时数据订阅错误: %s", ok.error()));
  // The transport may raise the start-up's own connection after NewStats has
  // subscribed on it: that one lost nothing, and StartCron rebuilds everything.
  if (connected_.exchange(true) || lost_.load()) rebuildAfterReconnection();
  return {};
}

Result<void> Stats::Lost(mq::MQ&) {
  // Never cleared: after a successful Connect connected_ stays true, and that alone makes later
  // connections count as reconnections.
  lost_ = true;
  return {};
}

Result<void> Stats::Restored(mq::MQ&) {
  rebuildAfterReconnection();
  return {};
}

void Stats::rebuildAfterReconnection() {
  // Off the transport's thread: the project list waits on the platform.
  options_.spawn([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    const Context ctx = base::WithTimeout(Context::Background(), kTaskTimeout).ctx;
    auto started = self->RebuildListed(ctx);
    if (!started) {
      logger::Errorf("broker reconnected: project list not read, the next resync or reconnection tries again: %s",
                     started.error());
      return;
    }
    logger::Infof("broker reconnected: rebuilding %d projects from the platform's lists", *started);
  });
}

Result<size_t> Stats::RebuildListed(const Context& ctx) {
  auto projects = GetProjects(ctx);
  if (!projects) return Unexpected(projects.error());
  // Returns the number of listed projects, not of new tasks: a project with a rebuild already
  // queued gets no second one.
  for (const auto& project : *projects) startRebuild(project.ID, options_.now());
  return projects->size();
}

void Stats::syncStatsRedisData(const std::string& topic, const std::vector<std::string>& parts,
                               const std::string& payload) {
  // The deadline binds the registration started below; nothing cancels it earlier.
  const Context ctx = base::WithTimeout(Context::Background(), kTaskTimeout).ctx;
  ParsedEvent parsed = ParseScheduleEvent(topic, parts, payload);
  auto& metrics = base::metrics::Service();
  metrics.Event(parts.empty() ? "" : parts.back()).Inc();
  // Looks at the topic's shape alone. "scheduleFlow//add" has three parts and a known ending, so
  // it is not counted here although the parser drops it; "scheduleFlow/p1/f9/change" ends in
  // "f9/change" and is.
  if (parts.size() < 3 || (parts.back() != "add" && parts.back() != "change")) metrics.topicError.Inc();
  if (!parsed.event) {
    // The reason can contain text from the topic, so it goes in as an argument and a percent sign
    // in it is not read as a format.
    if (!parsed.reason.empty()) logger::WithContext(ctx).Logf(parsed.level, "%s", parsed.reason);
    return;
  }
  startRegistration(ctx, std::move(*parsed.event), options_.now());
}

// The context serves just the warning below; the queued tasks create their own deadlines when they
// run.
void Stats::startRegistration(const Context& ctx, ScheduleEvent event, base::TimePoint arrived) const {
  const std::string& project = event.project_id;
  if (event.kind == ScheduleEvent::Kind::kChange) return startRebuild(project, arrived);
  if (!pendingAdds_->Push(project, flowId(event.flow_data), std::move(event.flow_data))) {
    logger::WithContext(ctx).Warnf("项目 %s 待注册的新增流程已达 %d 个, 改为重建该项目", project,
                                   options_.pendingAddsPerProject);
    // The refused flow need not be kept, since the rebuild reads the project's flows from the
    // platform.
    return startRebuild(project, arrived);
  }
  // The task takes whatever the project has queued when it runs.
  adds_->Submit(project, [services = services_, pending = pendingAdds_, known = known_, project, arrived] {
    // Taken before the admission check, so the adds of an unlisted project are discarded instead
    // of staying queued.
    auto flows = pending->Take(project);
    if (flows.empty()) return;
    if (known && !known->Admit(base::WithTimeout(Context::Background(), kTaskTimeout).ctx, project, arrived)) {
      return ignored(Context::Background(), project);
    }
    for (const nlohmann::json& flow : flows) {
      // A fresh deadline per flow: a long queue does not use up the time of its last flows, and
      // one failure does not stop the rest.
      const Context ctx = base::WithTimeout(Context::Background(), kTaskTimeout).ctx;
      if (auto ok = flow::TriggerAddScheduleFlow(ctx, services, project, flow); !ok) {
        logger::WithContext(ctx).Errorf("项目 %s 流程 %s 注册失败: %s", project, flowId(flow), ok.error());
      }
    }
  });
}

void Stats::startRebuild(const std::string& project, base::TimePoint arrived) const {
  // A rebuild may wait behind its project's running one: its deadline starts when it runs.
  // Every rebuild, not only the start-up's, marks the start-up registration
  // ended and caught up: each does so once per project, and a later
  // submission (an event, a resync) replaces a start-up rebuild still queued.
  rebuilds_->Submit(
      project, [services = services_, known = known_, catchUp = startupCatchUp_, startup = startup_, project, arrived] {
        // Whichever way it ends, the start-up registration of the project is over.
        struct Ended {
          // The references point at the lambda's own captures, which outlive this guard.
          flow::StartupRegistration& startup;
          const std::string& project;
          StartupCatchUp& catchUp;
          ~Ended() {
            startup.Ended(project);
            catchUp.Ended(project);
          }
        } ended{*startup, project, *catchUp};
        const Context ctx = base::WithTimeout(Context::Background(), kTaskTimeout).ctx;
        // The admission check and the rebuild share one deadline, so a slow list read leaves less
        // time for the rebuild.
        if (known && !known->Admit(ctx, project, arrived)) return ignored(ctx, project);
        if (auto ok = flow::TriggerEditOrDeleteScheduleFlow(ctx, services, project); !ok) {
          logger::WithContext(ctx).Errorf("项目 %s 计划流程重建失败: %s", project, ok.error());
          return;
        }
        // Reached on success alone, and before the guard's destructor: the catch-up sees
        // Registered first, then Ended.
        catchUp->Registered(project);
      });
}

Result<std::vector<entitys::ProjectSchema>> Stats::GetProjects(const Context& ctx) {
  auto projects = projectList(ctx, *projects_, options_.platform);
  // A failed read returns before Replace, so the known set stays as it was and nothing is
  // forgotten.
  if (!projects || !known_) return projects;
  // Whatever the platform no longer lists keeps no empty slot behind.
  for (const std::string& gone : known_->Replace(idsOf(*projects))) services_.tasks->Forget(gone);
  return projects;
}

void Stats::StopCatchUp() {
  if (options_.catchUp) options_.catchUp->Stop(std::chrono::seconds(5));
}

Result<void> Stats::StartCron() {
  const Context ctx = base::WithTimeout(Context::Background(), kTaskTimeout).ctx;
  auto projects = GetProjects(ctx);
  if (!projects) return Unexpected(Errorf("查询项目错误,%s", projects.error()));
  // Both trackers must know the projects before the first rebuild is submitted, because a rebuild
  // reports Ended to them and may finish at once when spawn runs inline.
  startupCatchUp_->Expect(idsOf(*projects));
  startup_->Begin(idsOf(*projects));
  for (const auto& project : *projects) {
    startRegistration(ctx, {ScheduleEvent::Kind::kChange, project.ID, nullptr}, options_.now());
  }
  if (options_.resync <= std::chrono::seconds(0)) return {};
  // Cut to whole seconds to match the times the scheduler passes to the job.
  auto plan = std::make_shared<ResyncPlan>(options_.resync, std::chrono::floor<std::chrono::seconds>(options_.now()));
  auto added = services_.cron->AddFunc(kEverySecond, [weak = weak_from_this(), plan](cron::Seconds due) {
    if (auto self = weak.lock()) self->resyncTurn(plan, due);
  });
  if (!added) return Unexpected(Errorf("定期重建任务添加失败: %s", added.error()));
  return {};
}

// With a period of 4 s and projects p1 and p2, the list is read at second 4, p1 is rebuilt at 5
// and p2 at 6, and the next read comes at 8.
void Stats::resyncTurn(const std::shared_ptr<ResyncPlan>& plan, cron::Seconds now) {
  ResyncPlan::Turn turn = plan->Due(now);
  for (const std::string& project : turn.rebuild) startRebuild(project, options_.now());
  if (!turn.readList) return;
  // Off the scheduler's firing slices: the list waits on the platform.
  options_.spawn([weak = weak_from_this(), plan, period = options_.resync] {
    auto self = weak.lock();
    if (!self) return plan->Listed({});
    auto projects = self->GetProjects(base::WithTimeout(Context::Background(), kTaskTimeout).ctx);
    if (!projects) {
      logger::Errorf("periodic resync: project list not read, tried again in %d s: %s", period.count(),
                     projects.error());
      // Each path answers the plan, here with an empty list: this period rebuilds nothing and the
      // list is read again a period later. With 4 s, a read that fails at second 12 is repeated at
      // 16.
      return plan->Listed({});
    }
    logger::Debugf("periodic resync: rebuilding %d projects over %d s", projects->size(), period.count());
    plan->Listed(idsOf(*projects));
  });
}

Result<void> Stats::CheckOffTag(std::string_view spec) {
  std::weak_ptr<Stats> weak = weak_from_this();
  auto added = services_.cron->AddFunc(spec, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto ok = self->checkOffTag(); !ok) {
      logger::Errorf("定时判断数据点在线状态失败:%s", ok.error());
    } else {
      // Logged once the passes are started; they may still be running.
      logger::Debugf("定时判断数据点在线状态完成");
    }
  });
  if (!added) return Unexpected(Errorf("定时判断数据点在线状态任务 %s 添加失败: %s", spec, added.error()));
  return {};
}

Result<void> Stats::checkOffTag() {
  const Context ctx = base::WithTimeout(Context::Background(), kTaskTimeout).ctx;
  // This read also refreshes the known projects, so each firing has that effect besides starting
  // passes.
  auto projects = GetProjects(ctx);
  if (!projects) return Unexpected(Errorf("查询项目错误,%s", projects.error()));
  // A project whose previous pass has not ended is skipped with a warning; the others still start.
  for (const auto& project : *projects) passes_->Start(project.ID);
  return {};
}

Result<std::shared_ptr<Stats>> NewStats(flow::ScheduleServices services, std::shared_ptr<mq::MQ> mq,
                                        std::shared_ptr<ProjectSource> projects, StatsOptions options) {
  // Stats must be owned by a shared_ptr before ReceiveData, which takes a weak pointer to it; the
  // constructor could not subscribe. mq is copied, not moved, because it is used again below.
  auto stats = std::make_shared<Stats>(std::move(services), mq, std::move(projects), std::move(options));
  if (auto ok = stats->ReceiveData(); !ok) return Unexpected(Errorf("启动实时数据订阅错误: %s", ok.error()));
  // Comes after the subscription, so a failed one leaves no callback behind.
  mq->Callback(stats);
  return stats;
}
}  // namespace kestrune::bll
