// The life of the process: start-up, waiting for a stop signal, the one
// clean-up, the last log line and the exit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "src/base/cleanup.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/heartbeat.h"

namespace kestrune::app {

// The start-up. `starting` is canceled when a stop signal arrives before it
// is done: it should then clean up what it has done and return its error.
using InitFunc = std::function<Result<base::Cleanup>(const Context& starting)>;

// How long a stop signal waits for a start-up in progress to give up (its
// step under way and the clean-ups of the steps done) before the stop goes on
// without it.
inline constexpr std::chrono::milliseconds kAbandonLimit = std::chrono::seconds(10);

// Blocks the four stop signals (hang-up, interrupt, quit, terminate) for every
// thread started from now on and queues them into a one-slot queue; runs the
// start-up on a thread of its own; waits for a stop signal (hang-up only
// logs); runs the clean-up and logs "服务退出". Returns the exit status (0, or
// 1 for an unexpected signal), or the start-up's error at once without waiting.
// A stop signal during the start-up cancels it and waits for it up to
// kAbandonLimit: a clean-up it still returns is run; the status is 0.
[[nodiscard]] Result<int> RunUntilStopped(const Context& ctx, const std::function<InitFunc()>& init);

// RunUntilStopped, then one second's pause and the end of the process with
// that status. Within the pause the process executor stops: queued tasks are
// dropped, running ones get up to five seconds. Returns only the start-up's error.
[[nodiscard]] Error Run(const Context& ctx, const std::function<InitFunc()>& init);

// Beaten by RunUntilStopped while it waits for a signal, at least every
// base::Heartbeat::kBeatEvery; the liveness probe reads it.
const base::Heartbeat& RunLoopHeartbeat();

// The conventional name of a signal ("terminated", "interrupt", ...).
const char* SignalName(int signal);

// One clean-up of a stop, named for the log.
struct StopStep {
  std::string name;
  base::Cleanup run;
};

// How long one step of a stop may take, and the whole of them: a server that
// no longer answers must not hold the stop past what a service manager waits.
inline constexpr std::chrono::milliseconds kStepLimit = std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds kStopLimit = std::chrono::seconds(10);

// Runs `steps` one after the other in the order given, each on a thread of its
// own. A step still running after `step_limit`, or once `total_limit` has
// passed since the first began, is left to end by itself ("停止步骤 %s 超过 %d
// 毫秒未结束, 不再等待") and the next one starts. A step holds what it needs.
void RunStopSteps(std::vector<StopStep> steps, std::chrono::milliseconds step_limit = kStepLimit,
                  std::chrono::milliseconds total_limit = kStopLimit);
}  // namespace kestrune::app
