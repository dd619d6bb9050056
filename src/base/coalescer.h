// Coalescing runs by key: at most one run of a key at a time, and a burst of
// submissions for a key costs at most one run after the current one. Meant for
// work that reads the latest state when it runs (a project's rebuild): a
// submission while a run is queued is absorbed by it; one while a run is on its
// way makes exactly one more run follow, so the last submission is always
// served. At most `max_running` keys run at once; the others wait their turn in
// the order they came, and a run that ends takes the next waiting key on the
// same task, so a burst over many keys holds that many threads, not one per key.
// Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrune::base {

class Coalescer {
 public:
  using Task = std::function<void()>;
  // Starts one task (an executor's Go); false when it was refused.
  using Spawn = std::function<bool(Task)>;

  explicit Coalescer(Spawn spawn, size_t max_running = std::numeric_limits<size_t>::max())
      : spawn_(std::move(spawn)), max_running_(max_running == 0 ? 1 : max_running) {}

  // Runs `task` for `key` soon; the latest task given for a key is the one
  // run. False when the submission was absorbed by a run already queued or
  // following, or refused by the spawner.
  bool Submit(const std::string& key, Task task);
  // Keys with a run waiting, queued or on its way.
  size_t Active() const;

 private:
  struct State {
    Task task;             // the latest submitted
    bool running = false;  // a run is on its way (not just queued)
    bool again = false;    // submitted while running: one more run follows
  };
  void drain(std::string key);

  const Spawn spawn_;
  const size_t max_running_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, State> states_;  // keys with a run waiting, queued or running
  std::deque<std::string> waiting_;                // keys past the bound, in order
  size_t tasks_ = 0;                               // spawned tasks, each draining keys in turn
};
}  // namespace kestrune::base
