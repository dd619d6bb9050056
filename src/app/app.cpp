#include "src/app/app.h"

#include <unistd.h>

#include "src/app/injector.h"
#include "src/app/run.h"
#include "src/app/stats.h"
#include "src/config/app.h"
#include "src/logger/logger.h"

namespace kestrune::app {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](Options& o) { o.Version = version; };
}

Result<base::Cleanup> Init(const Context& ctx, const std::vector<Option>& opts) {
  Options o;
  for (const Option& opt : opts) opt(o);

  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();
  const config::Config& cfg = config::C.App;
  // Written before logging is configured: it goes to the logger's defaults.
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", cfg.RunMode, o.Version,
                                 static_cast<int>(getpid()));

  // The steps done, in the order a stop runs them: the wiring's (the firings
  // end first), the listener's, and logging's last, so that every other step
  // can still log. A failed step runs them before it returns its error.
  std::vector<StopStep> done;
  auto failed = [&done](const Error& err) -> Result<base::Cleanup> {
    RunStopSteps(std::move(done));
    return Unexpected(err);
  };
  auto logging = InitLogger(cfg.Log);
  if (!logging) return Unexpected(logging.error());
  done.push_back({"InitLogger", *logging});
  auto wired = BuildInjector(ctx);
  if (!wired) return failed(wired.error());
  done.insert(done.begin(), wired->stop.begin(), wired->stop.end());
  const auto& injector = wired->injector;
  if (Error stopped = ctx.Err()) return failed(stopped);
  auto runtime = InitApp(injector.Client, cfg,
                         {injector.Cron, injector.MQ, injector.StatsBll->services().book, injector.Replica,
                          injector.StatsBll->startup(), &RunLoopHeartbeat()});
  if (!runtime) return failed(runtime.error());
  done.insert(done.end() - 1, {"InitApp", *runtime});
  if (Error stopped = ctx.Err()) return failed(stopped);
  // Without the project list nothing would ever be registered.
  if (auto started = injector.StatsBll->StartCron(); !started) return failed(started.error());
  if (auto added = injector.StatsBll->CheckOffTag(cfg.CheckOffTag.empty() ? bll::kCheckOffTagSpec : cfg.CheckOffTag);
      !added) {
    return failed(added.error());
  }
  return base::Cleanup([done] { RunStopSteps(done); });
}
}  // namespace kestrune::app
