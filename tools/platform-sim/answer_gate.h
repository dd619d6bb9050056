// A slow service on demand: calls of a held method wait for their answer
// until the gate is released, so a test sees callers stuck behind a service
// that answers only after minutes without waiting minutes. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kestrune::platformsim {
class AnswerGate {
 public:
  // Calls of `method` arriving from now on wait in Pass until Release.
  void Hold(std::string method);
  // Lets every waiting call go on and holds nothing more. Whoever holds must
  // release before the servers stop: a held call keeps its server thread.
  void Release();
  // Calls of `method` waiting now.
  size_t Waiting(std::string_view method) const;
  // Blocks until at least `n` calls of `method` wait, or `limit` passes;
  // true when they do. The limit bounds a broken run.
  bool AwaitWaiting(std::string_view method, size_t n, std::chrono::milliseconds limit) const;
  // What each call goes through first: returns at once unless `method` is held.
  void Pass(std::string_view method);

 private:
  size_t waitingLocked(std::string_view method) const;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable released_;
  mutable std::condition_variable arrived_;
  std::set<std::string, std::less<>> held_;
  std::map<std::string, size_t, std::less<>> waiting_;
  size_t generation_ = 0;  // counts releases, so a waiter leaves even if held again at once
};
}  // namespace kestrune::platformsim
