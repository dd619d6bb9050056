#include "src/cron/cron.h"
#include "src/logger/logger.h"

namespace kestrune::cron {

Result<CronInit> InitCron(base::Executor& executor, ParseOptions options, size_t slices) {
  auto cron = std::make_shared<Scheduler>(ExecutorSlices(executor, slices), base::SystemNow, options);
  cron->Start();
  auto cleanup = [cron] {
    const Context done = cron->Stop();
    // Firings on their way get a moment to be answered, so that the replica
    // after (given the lease next) or a restart need not guess about them.
    if (!done.WaitFor(std::chrono::seconds(2))) logger::Warnf("定时任务停止时仍有触发未结束");
    // Done means the running jobs have ended, which is no error.
    if (const Error err = done.Err(); err && !err.Is(base::ErrCanceled())) {
      logger::Errorf("cron stop error: %s", err.Text());
    }
  };
  return CronInit{cron, cleanup};
}
}  // namespace kestrune::cron
