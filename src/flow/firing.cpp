// A firing in flight is one small object, not a waiting thread: each step runs
// where the previous one's answer arrives (the scheduler's slice, the ledger's
// lane, the end of an access-token fetch, a gRPC thread), and the object ends
// with its last step.
#include <future>

#include "src/apiclient/no_token.h"
#include "src/base/service_metrics.h"
#include "src/flow/schedule_entry.h"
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

// The value of a text the entry keeps ("" for null).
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

// A firing is pointless past its misfire bound: every wait it makes (the send
// rules' platform calls, the access token, the run request) ends by then, so a
// stalled dependency holds no firing longer and starts no stale run when it
// answers again. The bound is counted on the services' clock (tests pin it).
base::CancelableContext firingContext(const FiringServices& s, cron::Seconds due) {
  if (s.misfire.count() <= 0) return base::WithCancel(Context::Background());
  const auto left = base::TimePoint(due) + s.misfire - s.now();
  return base::WithDeadline(Context::Background(), base::Clock::now() + left);
}

class FiringRun : public std::enable_shared_from_this<FiringRun> {
 public:
  FiringRun(std::shared_ptr<const ScheduleEntry> entry, std::shared_ptr<const FiringServices> services, Firing call,
            cron::Hold hold)
      : e_(std::move(entry)),
        s_(std::move(services)),
        call_(call),
        hold_(std::move(hold)),
        firing_(firingContext(*s_, call_.due)),
        log_(logger::WithContext(firing_.ctx)) {}
  ~FiringRun() { firing_.cancel(); }

  // The rules that need nothing but the entry and the clock.
  void Begin() {
    const std::string& project = e_->project_id;
    const std::string& id = e_->id;
    if (add()) {
      log_.Debugf("流程 %s 处理后进入", id);
    } else {
      log_.Debugf("项目 %s 流程 %s 处理后 进入", project, id);
    }
    if (fenced()) return metrics().fenced.Inc();
    if (late()) return missed();
    if (!startTimeReached(*e_, log_, now())) return refused(metrics().refusedValidity);
    if (!YearAllows(e_->cron, localDate(now()).tm_year + 1900)) return refused(metrics().refusedYear);
    if (e_->cron.isLastDay && !lastDayAllows(now())) return refused(metrics().refusedLastDay);
    if (add()) {
      log_.Debugf("流程 %s处理后执行", id);
    } else {
      log_.Debugf("项目 %s 流程 %s 处理后执行", project, id);
    }
    settings_ = valueOf(e_->settings);
    // A passed end time marks the flow invalid on the platform: that call waits on a thread of its own.
    if (s_->blocking && SendRulesCallPlatform(settings_, now())) {
      s_->blocking([self = shared_from_this()] { self->judge(); });
      return;
    }
    judge();
  }

 private:
  bool add() const { return e_->path == ScheduleEntry::Path::kAdd; }
  base::metrics::ServiceMetrics& metrics() const { return *s_->metrics; }
  // Every rule judges the second the firing was due at, and the run carries
  // it: a firing caught up late is the one that was missed.
  timex::TimePoint now() const { return call_.due; }

  // Another replica fires this second; nothing here touches the platform. A
  // second caught up was due before this replica took over: it only has to be
  // active now, and the ledger keeps it from running twice.
  bool fenced() const {
    return s_->mayFire && !s_->mayFire(e_->project_id, call_.caughtUp ? s_->now() : base::TimePoint(call_.due));
  }
  // Past the misfire bound: a run now would be stale, and a claim might
  // outlive the one a successor took for the same second.
  bool late() const { return s_->misfire.count() > 0 && s_->now() - call_.due > s_->misfire; }
  void missed() {
    metrics().missedLate.Inc();
    e_->last->Set(call_.due, FiringOutcome::kMissed, call_.caughtUp);
  }
  void refused(base::metrics::Counter& rule) {
    rule.Inc();
    e_->last->Set(call_.due, FiringOutcome::kRefused, call_.caughtUp);
  }
  void failed() {
    metrics().failed.Inc();
    e_->last->Set(call_.due, FiringOutcome::kFailed, call_.caughtUp);
  }

  // The send rules and the run data, then the claim.
  void judge() {
    const std::string& project = e_->project_id;
    SendRule broken = SendRule::kSend;
    const timex::TimePoint at = now();
    send_ = GetScheduleSend(
        firing_.ctx, *s_->data, project, e_->id, e_->name, e_->cron.cron, e_->cron.interval, settings_,
        [at] { return at; }, &broken);
    if (!send_) {
      log_.Errorf("项目 %s %v", project, send_.error());
      return refused(broken == SendRule::kValidity ? metrics().refusedValidity : metrics().refusedSend);
    }
    if (add() && e_->publishFlow.empty()) {
      log_.Errorf("项目 %s 流程 %s 的publishFlow不存在或类型错误", project, e_->id);
      return failed();
    }
    // Asked again just before the claim or the run leaves: the send rules may have taken a round trip.
    if (fenced()) return metrics().fenced.Inc();
    if (late()) return missed();
    // A second taken over from a claim in doubt is this firing's already.
    claimedHere_ = call_.taken;
    if (!s_->ledger || call_.taken) return start();
    s_->ledger->TakeAsync(project, e_->id, call_.due,
                          [self = shared_from_this()](FiringLedger::Claim claim) { self->claimed(claim); });
  }

  void claimed(FiringLedger::Claim claim) {
    switch (claim) {
      case FiringLedger::Claim::kClaimed:
        claimedHere_ = true;
        break;
      case FiringLedger::Claim::kTaken:
        return metrics().deduplicated.Inc();
      case FiringLedger::Claim::kNotSent:
        // The ledger asked the gate before the batch left, and it said no: the
        // second is neither claimed nor run here.
        return late() ? missed() : metrics().fenced.Inc();
      case FiringLedger::Claim::kUnavailable:
        // Live, the fence alone still keeps it once; late, nothing would,
        // unless a second look finds the claim taken after all (only its
        // answer was lost).
        if (call_.caughtUp) return lookAgain();
        metrics().withoutLedger.Inc();
        break;
    }
    // Asked again when the answer has come: a replica frozen between its claim
    // and now may have been succeeded, and a claim's round trip may have been long.
    if (fenced()) return metrics().fenced.Inc();
    if (late()) return missed();
    start();
  }

  void lookAgain() {
    if (lookedAgain_) return metrics().missedLedger.Inc();
    lookedAgain_ = true;
    auto look = [self = shared_from_this()] {
      const auto call = base::WithTimeout(self->firing_.ctx, std::chrono::seconds(2));
      auto found =
          self->s_->ledger->Look(call.ctx, {RedisLedger::Key(self->e_->project_id, self->e_->id, self->call_.due)});
      call.cancel();
      if (!found) return self->metrics().missedLedger.Inc();
      switch ((*found)[0].state) {
        case FiringLedger::Held::State::kOwn:
          return self->claimed(FiringLedger::Claim::kClaimed);
        case FiringLedger::Held::State::kFree:
          return self->s_->ledger->TakeAsync(self->e_->project_id, self->e_->id, self->call_.due,
                                             [self](FiringLedger::Claim claim) { self->claimed(claim); });
        default:
          return self->metrics().deduplicated.Inc();
      }
    };
    // A look waits on Redis: not on the ledger's lane that answered.
    if (s_->blocking) return s_->blocking(std::move(look));
    look();
  }

  void start() {
    if (!call_.caughtUp) metrics().lateness.Observe(std::chrono::duration<double>(s_->now() - call_.due).count());
    const nlohmann::json event_settings = add() ? valueOf(e_->eventSettings) : nlohmann::json();
    // The entry keeps the configuration as the text a run sends.
    StartFlowAsync(firing_.ctx, *s_->engine, e_->publishFlow, e_->project_id, "schedule", e_->id, "", "",
                   send_->sendMap, add() ? event_settings : settings_,
                   [self = shared_from_this()](Result<void> started) { self->finished(std::move(started)); });
  }

  void finished(Result<void> started) {
    const std::string& project = e_->project_id;
    const std::string& id = e_->id;
    // Whichever way the engine answered, the second is no longer in doubt.
    if (claimedHere_) s_->ledger->Answered(project, id, call_.due);
    if (!started) {
      // Runs that never left for want of a token are told once a spell, by the token client.
      if (started.error().Is(apiclient::ErrNoToken())) {
        log_.Debugf("项目 %s 流程 %s 推进到下一阶段失败,%v", project, id, started.error());
      } else {
        log_.Errorf("项目 %s 流程 %s 推进到下一阶段失败,%v", project, id, started.error());
      }
      return failed();
    }
    metrics().started.Inc();
    if (call_.caughtUp) metrics().caughtUp.Inc();
    e_->last->Set(call_.due, FiringOutcome::kStarted, call_.caughtUp);
    if (add()) {
      log_.Debugf("项目 %s 流程 %s 推进到下一阶段成功", project, id);
    } else {
      log_.Debugf("项目 %s 流程 %s 推进到下一阶段触发成功", project, id);
    }
    if (!send_->isOnce) return;
    // The firing ends once the flow is retired. A failed retirement is not
    // reported: the next firing a year later is refused by the send rules.
    // The run has started: the retirement is not held to the firing's bound.
    auto retire = [self = shared_from_this()] {
      std::ignore = MarkFlowInvalid(Context::Background(), *self->s_->data, self->e_->project_id, self->e_->id,
                                    {{"endTime", timex::Rfc3339Local(self->s_->now())}});
    };
    if (s_->blocking) return s_->blocking(std::move(retire));
    retire();
  }

  const std::shared_ptr<const ScheduleEntry> e_;
  const std::shared_ptr<const FiringServices> s_;
  const Firing call_;
  const cron::Hold hold_;  // released with the firing
  const base::CancelableContext firing_;
  const logger::Entry log_;
  nlohmann::json settings_;   // the record's settings, for the send rules and the run
  bool claimedHere_ = false;  // the ledger's claim of the second is this firing's
  bool lookedAgain_ = false;  // a caught-up firing whose claim went unanswered looked once more
  Result<ScheduleSend> send_ = Unexpected(Error());
};
}  // namespace

void FireAsync(std::shared_ptr<const ScheduleEntry> entry, std::shared_ptr<const FiringServices> services,
               Firing firing, cron::Hold hold) {
  std::make_shared<FiringRun>(std::move(entry), std::move(services), firing, std::move(hold))->Begin();
}

void Fire(const ScheduleEntry& entry, const FiringServices& services, Firing firing) {
  // Shared with the hold: its release may still be inside set_value when this caller wakes and returns.
  auto ended = std::make_shared<std::promise<void>>();
  auto waited = ended->get_future();
  FireAsync(std::make_shared<const ScheduleEntry>(entry), std::make_shared<const FiringServices>(services), firing,
            cron::Hold(nullptr, [ended](void*) { ended->set_value(); }));
  waited.wait();
}
}  // namespace kestrune::flow
