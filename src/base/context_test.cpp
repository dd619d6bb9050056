/*
 * Checks the rules of the context tree: a cancel travels down and never up, a child cannot outlast
 * its parent's deadline, and values are found through ancestors by key and type. The last test
 * covers a waiter woken from another thread.
 */
#include "src/base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

// Keys are compared by address, so two distinct objects serve even though both hold 0.
const char kKey = 0;
const char kOtherKey = 0;

TEST(ContextTest, BackgroundIsNeverDone) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.Value(&kKey), nullptr);
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto parent = WithCancel(Context::Background());
  // The value node in between is not cancelable, so the child registers with the parent's node
  // beyond it.
  auto child = WithCancel(WithValue(parent.ctx, &kKey, std::string("v")));
  auto sibling = WithCancel(Context::Background());
  child.cancel();
  EXPECT_TRUE(child.ctx.Err().Is(ErrCanceled()));
  EXPECT_FALSE(parent.ctx.Done());
  parent.cancel();
  parent.cancel();  // harmless
  EXPECT_TRUE(parent.ctx.Done());
  auto late = WithCancel(parent.ctx);  // derived after cancel: done at once
  EXPECT_TRUE(late.ctx.Done());
  EXPECT_FALSE(sibling.ctx.Done());
}

TEST(ContextTest, DeadlineIsTheEarliestAlongTheChain) {
  const auto now = Clock::now();
  auto outer = WithDeadline(Context::Background(), now + std::chrono::hours(1));
  auto inner = WithDeadline(outer.ctx, now + std::chrono::hours(2));
  EXPECT_EQ(*inner.ctx.Deadline(), now + std::chrono::hours(1));
  // Done at once without any cancel; the outer context keeps its own deadline and stays live.
  auto past = WithDeadline(outer.ctx, now - std::chrono::seconds(1));
  EXPECT_TRUE(past.ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(outer.ctx.Done());
}

TEST(ContextTest, ValuesAreTypedAndInherited) {
  const Context a = WithValue(Context::Background(), &kKey, std::string("tag"));
  const Context b = WithValue(a, &kOtherKey, 42);
  ASSERT_NE(ValueAs<std::string>(b, &kKey), nullptr);
  EXPECT_EQ(*ValueAs<std::string>(b, &kKey), "tag");
  EXPECT_EQ(*ValueAs<int>(b, &kOtherKey), 42);
  EXPECT_EQ(ValueAs<int>(b, &kKey), nullptr);  // wrong type reads as absent
  EXPECT_EQ(ValueAs<int>(a, &kOtherKey), nullptr);
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto c = WithCancel(Context::Background());
  std::thread canceller([&] { c.cancel(); });
  // The hour is only an upper limit. The test also holds if the cancel lands before the wait
  // begins.
  EXPECT_TRUE(c.ctx.WaitFor(std::chrono::hours(1)));
  canceller.join();
}
}  // namespace
}  // namespace kestrune::base
