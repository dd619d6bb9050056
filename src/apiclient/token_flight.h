// One access-token fetch, shared by the task that runs it and every caller
// waiting for it: callers that block (Wait) and callers that are called back
// (Join). A caller called back holds no thread while it waits: a burst of
// firings behind a hung token service costs a small record each and one task
// for the whole flight. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/executor.h"

namespace kestrune::apiclient {

struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds; not used from this second on
  std::string AccessToken;
};

class TokenFlight : public std::enable_shared_from_this<TokenFlight> {
 public:
  // The fetch's outcome, or nullptr when the caller's context ended first.
  using Joined = std::function<void(const Result<Token>* outcome)>;

  // `watch` runs the task that ends joined callers at their deadlines.
  TokenFlight(bool ahead_of_expiry, base::Executor& watch) : ahead(ahead_of_expiry), watch_(watch) {}

  const bool ahead;  // started while the cached token was still valid

  // Records the outcome and hands it to every caller still waiting. Once.
  void Finish(Result<Token> outcome);
  bool Done() const;
  // The outcome; read only once Done (or Wait said so).
  const Result<Token>& Outcome() const { return result_; }

  // Blocks until the fetch ends (true) or `ctx` ends (false).
  bool Wait(const Context& ctx);
  // `joined` gets the same answer once, without a thread waiting: at once on
  // this thread when the fetch or `ctx` has ended already, else on the thread
  // that ends the fetch, or on the flight's watch as `ctx` ends (at its
  // deadline; a cancellation is seen within kNotice). A caller costs the
  // watch a look at its deadline, and one at its cancellation each kNotice.
  void Join(const Context& ctx, Joined joined);

  static constexpr auto kNotice = std::chrono::seconds(1);

 private:
  struct Waiter {
    Context ctx;
    Joined joined;
  };
  // Ends joined callers whose context ended, until the fetch ends or none is left.
  void watch();

  base::Executor& watch_;
  mutable std::mutex mu_;  // guards the members below; result_ is written once, before done_
  std::condition_variable cv_;
  bool done_ = false;
  Result<Token> result_;
  // By deadline (none: the end of time), so the watch wakes for the earliest.
  std::multimap<base::Clock::time_point, Waiter> joined_;
  bool watching_ = false;
};
}  // namespace kestrune::apiclient
