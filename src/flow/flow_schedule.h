// Registration of schedule flows as entries of the shared scheduler, kept in
// step with the platform per project. Safe from any thread: registrations of
// one project run one after the other, other projects' entries keep firing.
#pragma once

#include <memory>
#include <string_view>

#include "src/cache/flow_cache.h"
#include "src/cron/cron.h"
#include "src/flow/cron_task_map.h"
#include "src/flow/schedule_book.h"
#include "src/flow/schedule_entry.h"
#include "src/redisdb/client.h"

namespace kestrune::flow {

// Everything a registration needs; shared by every task and entry.
struct ScheduleServices {
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<cron::Scheduler> cron;
  std::shared_ptr<cache::FlowCache> flows;
  std::shared_ptr<CronTaskMap> tasks;
  // Shared by every entry's firings, which keep it for as long as they are on their way.
  std::shared_ptr<FiringServices> firing = std::make_shared<FiringServices>();
  std::shared_ptr<ScheduleBook> book;  // the operator's view of the entries; may be absent
};

// One flow was added: check it, derive its schedule, add one entry and record it.
// Only the entry's next firing is logged here (debug): a failure, an expression
// the scheduler refuses too, is returned for the task that ran it to log.
[[nodiscard]] Result<void> TriggerAddScheduleFlow(const Context& ctx, const ScheduleServices& services,
                                                  std::string_view project_id, const nlohmann::json& flow_data);

// The project changed (or the service starts): replace all its entries by the
// entries of its current schedule flows. An unreadable or empty flow list
// leaves the old entries in place. A flow that cannot be registered (also one
// whose expression the scheduler refuses) is logged here and skipped; only an
// unreadable list is returned. Each entry's next firing is logged (debug).
[[nodiscard]] Result<void> TriggerEditOrDeleteScheduleFlow(const Context& ctx, const ScheduleServices& services,
                                                           std::string_view project_id);
}  // namespace kestrune::flow
