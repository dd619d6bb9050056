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
  for (const std::string* text : {&record.ModifyTime, &record.CreateTime}) {
    if (text->empty()) continue;
    if (auto t = timex::ConvertStringToTime(*text)) e.since = std::chrono::floor<std::chrono::seconds>(*t);
    break;
  }
  return e;
}

bool YearAllows(const ScheduleCron& cron, int year) {
  const auto& years = cron.yearCronList;
  if (years.empty()) return true;
  if (cron.isDashRange) return years.size() != 2 || (years[0] <= year && year <= years[1]);
  if (!cron.isDotRange) return true;
  return std::find(years.begin(), years.end(), year) != years.end();
}

void Fire(const ScheduleEntry& e, const FiringServices& services, Firing call) {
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
  auto& metrics = *services.metrics;
  const cron::Seconds due = call.due;
  // Every rule judges the second the firing was due at, and the run carries
  // it: a firing caught up late is the one that was missed.
  const timex::TimePoint now = due;
  // Another replica fires this second; nothing here touches the platform. A
  // second caught up was due before this replica took over: it only has to be
  // active now, and the ledger keeps it from running twice.
  const auto fenced = [&] {
    return services.mayFire && !services.mayFire(call.caughtUp ? services.now() : base::TimePoint(due));
  };
  if (fenced()) return metrics.fenced.Inc();
  const auto refused = [&](base::metrics::Counter& rule) {
    rule.Inc();
    e.last->Set(due, FiringOutcome::kRefused, call.caughtUp);
  };
  const auto failed = [&] {
    metrics.failed.Inc();
    e.last->Set(due, FiringOutcome::kFailed, call.caughtUp);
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
  if (services.ledger) {
    switch (services.ledger->Take(firing.ctx, project, id, due)) {
      case FiringLedger::Claim::kClaimed:
        break;
      case FiringLedger::Claim::kTaken:
        return metrics.deduplicated.Inc();
      case FiringLedger::Claim::kUnavailable:
        // Live, the fence alone still keeps it once; late, nothing would.
        if (call.caughtUp) return metrics.missedLedger.Inc();
        metrics.withoutLedger.Inc();
        break;
    }
  }
  if (!call.caughtUp) metrics.lateness.Observe(std::chrono::duration<double>(services.now() - due).count());
  if (auto started =
          StartFlow(firing.ctx, *services.engine, config, project, "schedule", id, "", "", send->sendMap, settings);
      !started) {
    log.Errorf("项目 %s 流程 %s 推进到下一阶段失败,%v", project, id, started.error());
    return failed();
  }
  metrics.started.Inc();
  if (call.caughtUp) metrics.caughtUp.Inc();
  e.last->Set(due, FiringOutcome::kStarted, call.caughtUp);
  if (add) {
    log.Debugf("项目 %s 流程 %s 推进到下一阶段成功", project, id);
  } else {
    log.Debugf("项目 %s 流程 %s 推进到下一阶段触发成功", project, id);
  }
  if (send->isOnce) {
    // A failed retirement is not reported: the next firing a year later is refused by the send rules.
    std::ignore =
        MarkFlowInvalid(firing.ctx, *services.data, project, id, {{"endTime", timex::Rfc3339Local(services.now())}});
  }
}
}  // namespace kestrune::flow
