// Coalescing runs by key: at most one run of a key at a time, and a burst of
// submissions for a key costs at most one run after the current one. Meant for
// work that reads the latest state when it runs (a project's rebuild): a
// submission while a run is queued is absorbed by it; one while a run is on its
// way makes exactly one more run follow, so the last submission is always
// served. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrune::base {

class Coalescer {
 public:
  using Task = std::function<void()>;
  // Starts one task (an executor's Go); false when it was refused.
  using Spawn = std::function<bool(Task)>;

  explicit Coalescer(Spawn spawn) : spawn_(std::move(spawn)) {}

  // Runs `task` for `key` soon; the latest task given for a key is the one
  // run. False when the submission was absorbed by a run already queued or
  // following, or refused by the spawner.
  bool Submit(const std::string& key, Task task);
  // Keys with a run queued or on its way.
  size_t Active() const;

 private:
  struct State {
    Task task;             // the latest submitted
    bool running = false;  // a run is on its way (not just queued)
    bool again = false;    // submitted while running: one more run follows
  };
  void drain(const std::string& key);

  const Spawn spawn_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, State> states_;  // keys with a run queued or running
};
}  // namespace kestrune::base
