#include "src/cron/cron.h"
#include "src/logger/logger.h"

namespace kestrune::cron {

Result<CronInit> InitCron(base::Executor& executor, ParseOptions options) {
  auto cron = std::make_shared<Scheduler>(ExecutorSpawnAll(executor), base::SystemNow, options);
  cron->Start();
  auto cleanup = [cron] {
    const Context done = cron->Stop();
    // Done means the running jobs have ended, which is no error.
    if (const Error err = done.Err(); err && !err.Is(base::ErrCanceled())) {
      logger::Errorf("cron stop error: %s", err.Text());
    }
  };
  return CronInit{cron, cleanup};
}
}  // namespace kestrune::cron
