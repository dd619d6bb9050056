/*
 * Runs a project's timeout check on the given executor, with running_ as the gate: Start inserts
 * the id before spawning, and the task erases it after run returns.
 */
#include "src/app/warning_passes.h"

#include "src/logger/logger.h"

namespace kestrune::bll {
namespace {
constexpr auto kPassTimeout = std::chrono::seconds(60);
}  // namespace

WarningPasses::WarningPasses(flow::WarningServices services, std::string user, Spawn spawn)
    : services_(std::move(services)), user_(std::move(user)), spawn_(std::move(spawn)) {}

bool WarningPasses::Start(const std::string& project_id) {
  {
    std::lock_guard lock(mu_);
    if (!running_.insert(project_id).second) {
      logger::Warnf("项目 %s 上一轮数据点超时检查仍在进行,跳过本轮", project_id);
      return false;
    }
  }
  // Called with mu_ released, so an executor that runs the task inline can lock it again for the
  // erase. `self` keeps the object alive until the task ends.
  spawn_([self = shared_from_this(), project_id] {
    self->run(project_id);
    std::lock_guard lock(self->mu_);
    self->running_.erase(project_id);
  });
  return true;
}

size_t WarningPasses::Running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void WarningPasses::run(const std::string& project_id) const {
  // The deadline starts when the pass runs, not when it was queued behind others.
  const Context ctx = base::WithTimeout(Context::Background(), kPassTimeout).ctx;
  // A failure is only logged; the id is still erased, so the next Start can try again.
  if (auto ok = flow::TriggerWarningRulesFlowTimeout(ctx, services_, project_id, "service", user_, {}, {}); !ok) {
    logger::WithContext(ctx).Errorf("项目 %s 数据点超时检查失败: %s", project_id, ok.error());
  }
}
}  // namespace kestrune::bll
