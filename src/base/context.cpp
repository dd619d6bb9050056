/*
 * Builds contexts as a chain of shared nodes that point up to their parents and, weakly, down to
 * cancelable descendants. A cancel is pushed down the tree, while a deadline is copied at
 * derivation and compared with the clock when asked. Err and WaitFor therefore take cancellation
 * from the nearest cancelable node and the deadline from their own.
 */
#include "src/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestrune::base {

// One static instance gives all callers the same identity, which Is compares.
const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // effective: min of own and parent's
  const void* key = nullptr;
  std::any value;
  bool cancelable = false;

  // Cancellation state, guarded by mu. Children are notified on cancel.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  // Weak, since children hold their parent strongly: strong links both ways would form a cycle and
  // never be freed.
  std::vector<std::weak_ptr<Node>> children;

  // The nearest cancelable node at or above this one.
  const Node* cancelScope() const {
    const Node* n = this;
    while (n && !n->cancelable) n = n->parent.get();
    return n;
  }

  // The first reason stays: a repeated cancel finds `err` set and returns. Children are taken out
  // under the lock but cancelled after it is released, so no node's mutex is held while another's
  // is taken.
  void cancel(const Error& why) {
    std::vector<std::weak_ptr<Node>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel(why);
    }
  }
};

Context::Context() : node_(nullptr) {}

std::optional<Clock::time_point> Context::Deadline() const { return node_ ? node_->deadline : std::nullopt; }

Error Context::Err() const {
  if (!node_) return {};
  if (const Node* scope = node_->cancelScope()) {
    std::lock_guard lock(scope->mu);
    if (scope->err) return scope->err;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return ErrDeadlineExceeded();
  return {};
}

bool Context::WaitFor(std::chrono::milliseconds timeout) const {
  // A relative wait, on the steady clock: a step of the wall clock, which
  // deadlines follow, must not stretch it.
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (node_ && node_->deadline) {
    // With a deadline 2 s away and a timeout of 5 s this waits 2 s; a deadline already past gives
    // zero, not a negative wait.
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::max(*node_->deadline - Clock::now(), Clock::duration::zero())));
  }
  const Node* scope = node_ ? node_->cancelScope() : nullptr;
  if (scope != nullptr) {
    std::unique_lock lock(scope->mu);
    // The predicate is tested before sleeping, so a cancel that came earlier returns at once.
    scope->cv.wait_for(lock, wait, [scope] { return static_cast<bool>(scope->err); });
  } else {
    // Never cancelled: just wait out the time.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, wait, [] { return false; });
  }
  return Done();
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The nearest node wins, so a derived context can shadow a key. Nodes without a value have a
    // null key, and the has_value test keeps a lookup of nullptr from matching them.
    if (n->key == key && n->value.has_value()) return &n->value;
  }
  return nullptr;
}

class ContextAccess {
 public:
  static const std::shared_ptr<Context::Node>& node(const Context& c) { return c.node_; }
  static Context make(std::shared_ptr<Context::Node> n) { return Context(std::move(n)); }
};

namespace {
std::shared_ptr<Context::Node> derive(const std::shared_ptr<Context::Node>& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent;
  if (parent) node->deadline = parent->deadline;
  return node;
}
}  // namespace

CancelableContext WithCancel(const Context& parent) {
  auto node = derive(ContextAccess::node(parent));
  node->cancelable = true;
  if (ContextAccess::node(parent)) {
    if (const Context::Node* scope = ContextAccess::node(parent)->cancelScope()) {
      auto* mutable_scope = const_cast<Context::Node*>(scope);
      std::unique_lock lock(mutable_scope->mu);
      // Checked and registered under one lock: a concurrent cancel is either seen here or finds
      // the new child in the list. The new node's own mutex is not needed, as no other thread can
      // reach it yet.
      if (mutable_scope->err) {
        node->err = mutable_scope->err;
      } else {
        // Drop links to children that are gone, so a long-lived parent stays small.
        std::erase_if(mutable_scope->children, [](const auto& w) { return w.expired(); });
        mutable_scope->children.push_back(node);
      }
    }
  }
  // Weak, so that holding on to the cancel function does not keep the node alive; once the node is
  // gone, calling it does nothing.
  std::weak_ptr<Context::Node> weak = node;
  return {ContextAccess::make(node), [weak] {
            if (auto n = weak.lock()) n->cancel(ErrCanceled());
          }};
}

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto result = WithCancel(parent);
  auto& node = ContextAccess::node(result.ctx);
  // A deadline can only move earlier: under a parent due in 1 h, asking for 2 h leaves 1 h. It is
  // read without a lock, so it must be set before the context is handed out.
  if (!node->deadline || deadline < *node->deadline) node->deadline = deadline;
  return result;
}

CancelableContext WithTimeout(const Context& parent, std::chrono::milliseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = derive(ContextAccess::node(parent));
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::make(node);
}
}  // namespace kestrune::base
