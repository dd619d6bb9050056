// Context: cancellation, an optional deadline and values, passed first to every
// call that may reach another service. A Context is an immutable handle to a
// shared node; derived contexts see their parent's cancellation. Safe to share
// and use from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace kestrune::base {

// Returned by Context::Err().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

struct CancelableContext;

class Context {
 public:
  // The empty background context: never done, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // True once canceled or past the deadline.
  bool Done() const { return static_cast<bool>(Err()); }
  // Empty while live; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // Blocks until done or `timeout` passes; returns Done().
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // The value stored under `key` by this context or an ancestor, or nullptr.
  const std::any* Value(const void* key) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  friend class ContextAccess;

  std::shared_ptr<Node> node_;
};

// A derived context and the function that cancels it (and its descendants).
// Calling cancel more than once is harmless.
struct CancelableContext {
  Context ctx;
  std::function<void()> cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, std::chrono::milliseconds timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

// Typed lookup: the value under `key` if it holds exactly a T.
template <class T>
const T* ValueAs(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}
}  // namespace kestrune::base

namespace kestrune {
using base::Context;
}
