#include "src/app/app.h"

#include <unistd.h>

#include "src/app/injector.h"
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

  auto logging = InitLogger(cfg.Log);
  if (!logging) return Unexpected(logging.error());
  auto wired = BuildInjector();
  if (!wired) return Unexpected(wired.error());
  const auto& injector = wired->injector;
  auto runtime = InitApp(injector.Client, cfg, {injector.Cron, injector.MQ, injector.StatsBll->services().book, injector.Replica});
  if (!runtime) return Unexpected(runtime.error());
  if (auto started = wired->injector.StatsBll->StartCron(); !started) {
    // Without the project list nothing would ever be registered: end at once.
    logger::WithContext(ctx).Fatalf("%s", started.error());
  }
  if (auto added =
          wired->injector.StatsBll->CheckOffTag(cfg.CheckOffTag.empty() ? bll::kCheckOffTagSpec : cfg.CheckOffTag);
      !added) {
    logger::WithContext(ctx).Fatalf("%s", added.error());
  }

  return base::Cleanup([wiring = wired->cleanup, logging = *logging, runtime = *runtime] {
    for (const base::Cleanup& step : {wiring, logging, runtime}) {
      if (step) step();
    }
  });
}
}  // namespace kestrune::app
