// The life of the process: start-up, waiting for a stop signal, the one
// clean-up, the last log line and the exit.
#pragma once

#include <functional>

#include "src/base/cleanup.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace kestrune::app {

using InitFunc = std::function<Result<base::Cleanup>()>;

// Blocks the four stop signals (hang-up, interrupt, quit, terminate) for every
// thread started from now on and queues them into a one-slot queue; runs the
// start-up; waits for a stop signal (hang-up only logs); runs the clean-up and
// logs "服务退出". Returns the exit status (0, or 1 for an unexpected signal), or
// the start-up's error at once without waiting or cleaning up.
[[nodiscard]] Result<int> RunUntilStopped(const Context& ctx, const std::function<InitFunc()>& init);

// RunUntilStopped, then one second's pause and the end of the process with
// that status. Within the pause the process executor stops: queued tasks are
// dropped, running ones get up to five seconds. Returns only the start-up's error.
[[nodiscard]] Error Run(const Context& ctx, const std::function<InitFunc()>& init);

// The conventional name of a signal ("terminated", "interrupt", ...).
const char* SignalName(int signal);
}  // namespace kestrune::app
