#include "src/flow/flow_schedule.h"

#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/base/service_metrics.h"
#include "src/logger/logger.h"
#include "src/util/formatx/translate.h"
#include "src/util/timex/time.h"

namespace kestrune::flow {
namespace {

// "2024-01-01 08:00:00 星期一": the weekday named as the platform names it, so
// an operator sees at once whether the entry fires on the day the flow shows.
std::string firingText(std::optional<cron::Seconds> next) {
  if (!next) return "无";
  const std::string weekday = std::to_string(std::stoi(timex::FormatLocal(*next, "%w")) + 1);
  return timex::FormatLocal(*next) + " " + formatx::WeekEnumMap.at(weekday);
}

// Adds the entry's firing to the scheduler and logs when it fires first; a
// refused expression gives no entry and its reason.
Result<int64_t> addEntry(const logger::Entry& log, const ScheduleServices& services,
                         std::shared_ptr<const ScheduleEntry> shared) {
  auto id = services.cron->AddHeld(
      shared->cron.cron,
      [shared, firing = std::shared_ptr<const FiringServices>(services.firing)](cron::Seconds due, cron::Hold hold) {
        FireAsync(shared, firing, {due}, std::move(hold));
      });
  if (!id) return Unexpected(id.error());
  if (services.book) services.book->Add(*id, shared);
  if (logger::IsLevelEnabled(logger::Level::kDebug)) {  // a rebuild of many flows skips the time texts
    log.Debugf("项目 %s 流程 %s 下次执行时间: %s", shared->project_id, shared->id,
               firingText(services.cron->NextTime(*id)));
  }
  return *id;
}
}  // namespace

Result<void> TriggerAddScheduleFlow(const Context& ctx, const ScheduleServices& services, std::string_view project_id,
                                    const nlohmann::json& flow_data) {
  FlowSchema record;
  if (auto copied = base::CopyByJson(&record, &flow_data); !copied) {
    return Unexpected(Errorf("复制流程错误,%w", copied.error()));
  }
  auto& data = *services.firing->data;
  if (auto checked = CheckFlow(ctx, data, project_id, record, services.firing->now, FutureStart::kAllow); !checked) {
    return Unexpected(checked.error());
  }
  auto lock = services.tasks->Lock(project_id);
  auto cron = GetScheduleCron(ctx, data, project_id, record, services.firing->now);
  if (!cron) return Unexpected(cron.error());
  auto entry = std::make_shared<const ScheduleEntry>(NewScheduleEntry(ScheduleEntry::Path::kAdd, project_id,
                                                                      std::move(record), std::move(*cron),
                                                                      flow_data.value("settings", nlohmann::json())));
  // An add of a flow the project already has (read by a rebuild that ran
  // meanwhile, or added twice) replaces its entry: two would run it twice
  // per due second. One that would come out the same is kept, with its next firing.
  auto& ids = lock.ids();
  RebuiltEntries& entries = lock.rebuilt();
  std::vector<int64_t> same_flow;
  for (const auto& [old, registered] : entries) {
    if (registered->id == entry->id) same_flow.push_back(old);
  }
  if (same_flow.size() == 1 && *entries.at(same_flow[0]) == *entry) return {};
  const auto id = addEntry(logger::WithContext(ctx), services, entry);
  if (!id) return Unexpected(id.error());
  for (int64_t old : same_flow) {
    services.cron->Remove(old);
    if (services.book) services.book->Remove(old);
    entries.erase(old);
    if (ids) std::erase(*ids, old);
  }
  if (!ids) {
    logger::WithContext(ctx).Debugf("未获取到定时任务缓存:%s", project_id);
    ids.emplace();
  }
  ids->push_back(*id);
  entries.emplace(*id, std::move(entry));
  return {};
}

Result<void> TriggerEditOrDeleteScheduleFlow(const Context& ctx, const ScheduleServices& services,
                                             std::string_view project_id) {
  const logger::Entry log = logger::WithContext(ctx);
  auto lock = services.tasks->Lock(project_id);
  const auto began = std::chrono::steady_clock::now();
  struct Timed {
    std::chrono::steady_clock::time_point began;
    ~Timed() {
      base::metrics::Service().rebuild.Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
  } timed{began};
  if (auto dropped = services.flows->TriggerDeleteType(ctx, *services.redis, project_id, entitys::kScheduleFlowType);
      !dropped) {
    log.Errorf("计划节点删除流程缓存错误: %s", dropped.error());
  }
  auto& data = *services.firing->data;
  auto flows = services.flows->GetByType(data, project_id, entitys::kScheduleFlowType);
  if (!flows) {
    base::metrics::Service().rebuildFailed.Inc();
    return Unexpected(Errorf("获取所有计划流程失败:%s", flows.error()));
  }
  log.Debugf("开始遍历流程列表");
  if (flows->empty()) {
    log.Errorf("项目 %s 流程列表长度为0", project_id);
    return {};
  }
  auto& ids = lock.ids();
  if (!ids) log.Errorf("未获取到定时任务缓存:%s", project_id);
  // A flow whose entry would come out as it is keeps it, so a rebuild never
  // drops a firing that is due or queued; the scheduler keeps running and
  // only this project's changed entries are swapped, after every flow is read.
  RebuiltEntries& rebuilt = lock.rebuilt();
  std::map<std::string_view, int64_t> kept_by_flow;
  for (int64_t old : ids.value_or(EntryIDs{})) {
    if (auto it = rebuilt.find(old); it != rebuilt.end()) kept_by_flow.emplace(it->second->id, old);
  }
  struct Planned {
    int64_t kept = 0;  // the old entry that stays, or 0
    std::shared_ptr<const ScheduleEntry> entry;
  };
  std::vector<Planned> planned;
  for (auto& record : *flows) {
    if (auto checked = CheckFlow(ctx, data, project_id, record, services.firing->now, FutureStart::kAllow); !checked) {
      log.Errorf("%s", checked.error());
      continue;
    }
    auto cron = GetScheduleCron(ctx, data, project_id, record, services.firing->now);
    if (!cron) {
      log.Errorf("%s", cron.error());
      continue;
    }
    log.Debugf("项目 %s 流程 %s 理后表达式: %s", project_id, record.ID, cron->cron);
    auto entry = std::make_shared<const ScheduleEntry>(
        NewScheduleEntry(ScheduleEntry::Path::kChange, project_id, std::move(record), std::move(*cron)));
    Planned next{.entry = std::move(entry)};
    if (auto it = kept_by_flow.find(next.entry->id);
        it != kept_by_flow.end() && *rebuilt.at(it->second) == *next.entry) {
      next = {it->second, rebuilt.at(it->second)};
      kept_by_flow.erase(it);
    }
    planned.push_back(std::move(next));
  }
  std::set<int64_t> kept;
  for (const Planned& p : planned) kept.insert(p.kept);
  for (int64_t old : ids.value_or(EntryIDs{})) {
    if (kept.contains(old)) continue;
    services.cron->Remove(old);
    if (services.book) services.book->Remove(old);
  }
  EntryIDs fresh;
  RebuiltEntries now_rebuilt;
  for (Planned& p : planned) {
    if (p.kept != 0) {
      fresh.push_back(p.kept);
      now_rebuilt.emplace(p.kept, std::move(p.entry));
    } else if (auto id = addEntry(log, services, p.entry)) {
      fresh.push_back(*id);
      now_rebuilt.emplace(*id, std::move(p.entry));
    } else {
      log.Errorf("项目 %s 流程 %s 注册失败: %s", project_id, p.entry->id, id.error());
    }
  }
  rebuilt = std::move(now_rebuilt);
  ids = std::move(fresh);
  return {};
}
}  // namespace kestrune::flow
