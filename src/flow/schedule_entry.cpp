#include "src/flow/schedule_entry.h"

#include <algorithm>

#include "src/base/service_metrics.h"
#include "src/cron/cron.h"
#include "src/flow/schedule_send.h"
#include "src/logger/logger.h"

namespace kestrune::flow {
namespace {

std::tm localDate(timex::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

bool lastDayAllows(timex::TimePoint now) {
  return localDate(now).tm_mday == localDate(timex::GetLastDayOfMonth(now)).tm_mday;
}

// "" for null. Records come through a JSON parse, so their strings are valid
// UTF-8; replacing only keeps a hand-made record from throwing here.
std::string textOf(const nlohmann::json& value) {
  return value.is_null() ? "" : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value of a text written by textOf.
nlohmann::json valueOf(const std::string& text) {
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
}

// Firings before the record's start time wait for it (and say so at debug level).
bool startTimeReached(const ScheduleEntry& e, const logger::Entry& log, timex::TimePoint now) {
  FlowSchema moment;
  moment.ID = e.id;
  moment.StartTime = e.startTime;
  auto started = HasStarted(moment, now);
  if (started && *started) return true;
  log.Debugf("%s", started ? Errorf("流程 %s 的定时任务开始时间未到,不执行", e.id).Text() : started.error().Text());
  return false;
}
}  // namespace

ScheduleEntry NewScheduleEntry(ScheduleEntry::Path path, std::string_view project_id, FlowSchema record,
                               ScheduleCron cron, nlohmann::json event_settings) {
  ScheduleEntry e;
  e.path = path;
  e.project_id = std::string(project_id);
  e.id = std::move(record.ID);
  e.name = std::move(record.Name);
  e.startTime = std::move(record.StartTime);
  e.settings = textOf(record.Settings);
  e.publishFlow = textOf(record.PublishFlow);
  e.eventSettings = textOf(event_settings);
  e.cron = std::move(cron);
  return e;
}

bool YearAllows(const ScheduleCron& cron, int year) {
  const auto& years = cron.yearCronList;
  if (years.empty()) return true;
  if (cron.isDashRange) return years.size() != 2 || (years[0] <= year && year <= years[1]);
  if (!cron.isDotRange) return true;
  return std::find(years.begin(), years.end(), year) != years.end();
}

void Fire(const ScheduleEntry& e, const FiringServices& services) {
  const bool add = e.path == ScheduleEntry::Path::kAdd;
  const std::string& project = e.project_id;
  const std::string& id = e.id;
  auto firing = base::WithCancel(Context::Background());
  const logger::Entry log = logger::WithContext(firing.ctx);
  struct CancelOnExit {
    std::function<void()> cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{firing.cancel};

  if (add) {
    log.Debugf("流程 %s 处理后进入", id);
  } else {
    log.Debugf("项目 %s 流程 %s 处理后 进入", project, id);
  }
  const timex::TimePoint now = services.now();
  auto& metrics = base::metrics::Service();
  // The second the scheduler meant; a call outside a firing (a test) takes now's.
  const cron::Seconds due = cron::FiringDue().value_or(std::chrono::floor<std::chrono::seconds>(now));
  // Another replica fires this second; nothing here touches the platform.
  const auto fenced = [&] { return services.mayFire && !services.mayFire(base::TimePoint(due)); };
  if (fenced()) return metrics.fenced.Inc();
  const auto refused = [&](base::metrics::Counter& rule) {
    rule.Inc();
    e.last->Set(due, FiringOutcome::kRefused);
  };
  const auto failed = [&] {
    metrics.failed.Inc();
    e.last->Set(due, FiringOutcome::kFailed);
  };
  if (!startTimeReached(e, log, now)) return refused(metrics.refusedValidity);
  if (!YearAllows(e.cron, localDate(now).tm_year + 1900)) return refused(metrics.refusedYear);
  if (e.cron.isLastDay && !lastDayAllows(now)) return refused(metrics.refusedLastDay);
  if (add) {
    log.Debugf("流程 %s处理后执行", id);
  } else {
    log.Debugf("项目 %s 流程 %s 处理后执行", project, id);
  }

  SendRule broken = SendRule::kSend;
  const nlohmann::json record_settings = valueOf(e.settings);
  auto send = GetScheduleSend(
      firing.ctx, *services.data, project, id, e.name, e.cron.cron, e.cron.interval, record_settings,
      [now] { return now; }, &broken);
  if (!send) {
    log.Errorf("项目 %s %v", project, send.error());
    return refused(broken == SendRule::kValidity ? metrics.refusedValidity : metrics.refusedSend);
  }
  if (add && e.publishFlow.empty()) {
    log.Errorf("项目 %s 流程 %s 的publishFlow不存在或类型错误", project, id);
    return failed();
  }
  const nlohmann::json config = valueOf(e.publishFlow);
  const nlohmann::json event_settings = add ? valueOf(e.eventSettings) : nlohmann::json();
  const nlohmann::json& settings = add ? event_settings : record_settings;
  // Asked again just before the run leaves: the send rules took a round trip.
  if (fenced()) return metrics.fenced.Inc();
  if (cron::FiringDue()) {
    metrics.lateness.Observe(std::chrono::duration<double>(base::Clock::now() - due).count());
  }
  if (auto started =
          StartFlow(firing.ctx, *services.engine, config, project, "schedule", id, "", "", send->sendMap, settings);
      !started) {
    log.Errorf("项目 %s 流程 %s 推进到下一阶段失败,%v", project, id, started.error());
    return failed();
  }
  metrics.started.Inc();
  e.last->Set(due, FiringOutcome::kStarted);
  if (add) {
    log.Debugf("项目 %s 流程 %s 推进到下一阶段成功", project, id);
  } else {
    log.Debugf("项目 %s 流程 %s 推进到下一阶段触发成功", project, id);
  }
  if (send->isOnce) {
    // A failed retirement is not reported: the next firing a year later is refused by the send rules.
    std::ignore = MarkFlowInvalid(firing.ctx, *services.data, project, id, {{"endTime", timex::Rfc3339Local(now)}});
  }
}
}  // namespace kestrune::flow
