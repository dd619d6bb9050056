// The start-up of the service: the start options, Init (configuration, start
// line, logging, wiring, runtime, start-up registration) and the runtime's
// own part of it. Runs on the main thread before the run loop waits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/base/cleanup.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/config/records.h"
#include "src/diag/views.h"
#include "src/etcd/client.h"

namespace kestrune::app {

struct Options {
  std::string ConfigFile;
  std::string Version;
  std::string Dir;
};
using Option = std::function<void(Options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Loads the configuration (a load failure ends the process), writes the start
// line, sets up logging, builds the service objects, starts the runtime and
// registers every project's schedule entries. Returns the one clean-up: the
// steps of a stop (RunStopSteps): the wiring's, then the runtime's, then
// logging's. A failed step (a failed project list at registration included)
// or `ctx` done between two steps runs the clean-ups of the steps done and
// returns the error unchanged.
[[nodiscard]] Result<base::Cleanup> Init(const Context& ctx, const std::vector<Option>& opts);

// Configures the process logger from the Log section.
[[nodiscard]] Result<base::Cleanup> InitLogger(const config::LogSection& c);

// The runtime's part of start-up: refuses an empty service name ("服务名为空").
// `cli` is the shared etcd client, which this path does not use.
// When Pprof.Enable is set, starts the diagnostic listener (its views read
// `sources`); the clean-up stops it. A host other than a loopback address is
// warned about: the endpoints are unauthenticated.
[[nodiscard]] Result<base::Cleanup> InitApp(const std::shared_ptr<etcd::Client>& cli, const config::Config& serverCfg,
                                            const diag::Sources& sources = {});
}  // namespace kestrune::app
