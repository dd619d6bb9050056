#include "src/base/byte_budget.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "tests/support/eventually.h"

namespace kestrune::base {
namespace {

// A taker on a thread of its own; ready once it holds its bytes.
struct Taker {
  Taker(ByteBudget& budget, size_t bytes)
      : done(std::async(std::launch::async, [&budget, bytes] { return budget.Take(bytes); })) {}
  bool Holds() { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::future<ByteBudget::Grant> done;
};

TEST(ByteBudgetTest, TakersWaitInLineUntilTheirBytesFitAndAnOversizedOneRunsAlone) {
  ByteBudget budget(100);
  ByteBudget::Grant a = budget.Take(60);
  Taker big(budget, 250);  // larger than the budget: alone, once nothing is held
  ASSERT_TRUE(testing::Eventually([&] { return budget.Waiting() == 1; }));
  Taker small(budget, 10);  // would fit beside a, but does not overtake the first in line
  ASSERT_TRUE(testing::Eventually([&] { return budget.Waiting() == 2; }));
  EXPECT_FALSE(big.Holds());
  EXPECT_FALSE(small.Holds());

  a.Release();
  ByteBudget::Grant b = big.done.get();
  EXPECT_EQ(budget.Held(), 250u);
  EXPECT_FALSE(small.Holds()) << "nothing joins one over the budget";
  b.Release();
  ByteBudget::Grant c = small.done.get();
  EXPECT_EQ(budget.Held(), 10u);
  EXPECT_EQ(budget.Peak(), 250u);
}

TEST(ByteBudgetTest, AGrantShrinksInPlaceAndGrowsByWaitingItsTurnAgain) {
  ByteBudget budget(100);
  ByteBudget::Grant a = budget.Take(30);
  ByteBudget::Grant b = budget.Take(70);
  b.Resize(20);
  EXPECT_EQ(budget.Held(), 50u);
  // a grows to 90: it gives its 30 back and waits until b's 20 leaves room.
  auto grown = std::async(std::launch::async, [&] { a.Resize(90); });
  ASSERT_TRUE(testing::Eventually([&] { return budget.Waiting() == 1; }));
  EXPECT_EQ(budget.Held(), 20u);
  b = ByteBudget::Grant();
  ASSERT_EQ(grown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(a.Bytes(), 90u);
  EXPECT_EQ(budget.Held(), 90u);
  a.Release();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.Take(0).Bytes(), 0u);
}
}  // namespace
}  // namespace kestrune::base
