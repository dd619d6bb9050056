// Clean-up actions. Every constructor that holds an outside resource returns
// its object and a Cleanup; wiring code gathers them in a CleanupStack, which
// runs them newest first. Not thread-safe: owned by the code that builds.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kestrune::base {

using Cleanup = std::function<void()>;

class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(CleanupStack&&) = default;
  CleanupStack& operator=(CleanupStack&&) = default;

  void Push(Cleanup action) {
    if (action) actions_.push_back(std::move(action));
  }
  // Runs every action newest first, once; the stack is empty afterwards.
  void RunAll() {
    auto actions = std::move(actions_);
    actions_.clear();
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
  }
  // One action that runs the whole stack newest first (at most once).
  Cleanup Release() {
    return [actions = std::make_shared<CleanupStack>(std::move(*this))] { actions->RunAll(); };
  }
  bool Empty() const { return actions_.empty(); }

 private:
  std::vector<Cleanup> actions_;
};
}  // namespace kestrune::base
