#include "src/mq/backoff.h"

#include <gtest/gtest.h>

namespace kestrune::mq {
namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BackoffTest, AtOnceThenDoublingFromOneSecondUpToTenMinutes) {
  Backoff backoff;
  const std::vector<milliseconds> want = {milliseconds(0), seconds(1),   seconds(2),  seconds(4),   seconds(8),
                                          seconds(16),     seconds(32),  seconds(64), seconds(128), seconds(256),
                                          seconds(512),    seconds(600), seconds(600)};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(backoff.Next(), want[i]) << "attempt " << i;
}
}  // namespace
}  // namespace kestrune::mq
