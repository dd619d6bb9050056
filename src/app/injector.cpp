#include "src/app/injector.h"

#include "src/app/providers.h"
#include "src/config/app.h"

namespace kestrune::app {

Result<Wired> BuildInjector(const Context& ctx, const std::vector<ProviderStep>& steps) {
  auto built = std::make_shared<Wiring>();
  std::vector<StopStep> stop;  // newest first
  for (const ProviderStep& step : steps) {
    Result<base::Cleanup> cleanup = ctx.Err() ? Result<base::Cleanup>(Unexpected(ctx.Err())) : step.provide(*built);
    if (!cleanup) {
      RunStopSteps(std::move(stop));
      return Unexpected(cleanup.error());
    }
    // Each step holds the wiring: the queue client is held only here, and
    // Stats reaches it through a weak reference.
    if (*cleanup) stop.insert(stop.begin(), {step.name, [built, run = std::move(*cleanup)] { run(); }});
  }
  Injector injector{built->etcd, built->stats, built->cron, built->mq, built->replica};
  return Wired{std::move(injector), stop, [built, stop] { RunStopSteps(stop); }};
}

Result<Wired> BuildInjector(const Context& ctx) { return BuildInjector(ctx, ServiceProviders(config::C.App)); }
}  // namespace kestrune::app
