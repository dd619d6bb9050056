#include "src/app/injector.h"

#include "src/app/providers.h"
#include "src/config/app.h"

namespace kestrune::app {

Result<Wired> BuildInjector(const std::vector<ProviderStep>& steps) {
  auto built = std::make_shared<Wiring>();
  base::CleanupStack cleanups;
  for (const ProviderStep& step : steps) {
    auto cleanup = step.provide(*built);
    if (!cleanup) {
      cleanups.RunAll();
      return Unexpected(cleanup.error());
    }
    cleanups.Push(std::move(*cleanup));
  }
  Injector injector{built->etcd, built->stats, built->cron, built->mq, built->replica};
  // The closure holds the wiring: the queue client is held only here, and
  // Stats reaches it through a weak reference.
  auto stack = std::make_shared<base::CleanupStack>(std::move(cleanups));
  return Wired{std::move(injector), [built, stack] { stack->RunAll(); }};
}

Result<Wired> BuildInjector() { return BuildInjector(ServiceProviders(config::C.App)); }
}  // namespace kestrune::app
