/*
 * Posts 2000 jobs to a strand on the process executor and checks that they ran in posting order
 * with no two at once.
 */
#include "src/mq/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace kestrune::mq {
namespace {

TEST(StrandTest, RunsJobsOneAtATimeInPostingOrder) {
  auto strand = std::make_shared<Strand>(base::ProcessExecutor());
  constexpr int kJobs = 2000;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  for (int i = 0; i < kJobs; ++i) {
    strand->Post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);  // unguarded on purpose: jobs never overlap
      running.fetch_sub(1);
      // Job 1999 is posted last, so its signal means all 2000 appends are done before order is
      // read.
      if (i == kJobs - 1) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(order[i], i);
}
}  // namespace
}  // namespace kestrune::mq
