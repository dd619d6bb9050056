/*
 * Applies 4000 random steps to the heap and to a plain map and compares the two after each. The
 * fixed seed makes a failing step repeatable.
 */
#include "src/cron/due_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace kestrune::cron {
namespace {

struct Item {
  int id;
  uint32_t due_pos = DueQueue<Item>::kAbsent;
};

// Random pushes, removals and re-timings, checked against an ordered reference.
TEST(DueQueueTest, KeepsTheEarliestOnTopThroughAnyMixOfChanges) {
  std::mt19937 rng(1);
  // The queue keeps raw pointers, so each item has its own allocation and does not move when the
  // vector grows.
  std::vector<std::unique_ptr<Item>> items;
  std::map<int, int64_t> reference;  // id -> due
  DueQueue<Item> queue;
  for (int step = 0; step < 4000; ++step) {
    const int action = rng() % 4;
    if (action <= 1 || reference.empty()) {
      items.push_back(std::make_unique<Item>(Item{static_cast<int>(items.size())}));
      const int64_t due = rng() % 500;
      queue.Push(items.back().get(), due);
      reference[items.back()->id] = due;
    } else if (action == 2) {
      auto it = reference.begin();
      std::advance(it, rng() % reference.size());
      queue.Remove(items[it->first].get());
      EXPECT_EQ(items[it->first]->due_pos, DueQueue<Item>::kAbsent);
      reference.erase(it);
    } else {
      const int64_t due = queue.TopDue() + 1 + rng() % 50;
      // The map is updated first, because after RetimeTop another item may be on top.
      reference[queue.Top()->id] = due;
      queue.RetimeTop(due);
    }
    ASSERT_EQ(queue.Size(), reference.size());
    if (reference.empty()) continue;
    int64_t earliest = INT64_MAX;
    for (const auto& [id, due] : reference) earliest = std::min(earliest, due);
    ASSERT_EQ(queue.TopDue(), earliest) << "step " << step;
    // Ties may come out in any order, so the top is checked by its due second, not by its id.
    ASSERT_EQ(reference.at(queue.Top()->id), earliest);
    const auto& [some_id, some_due] = *reference.begin();
    ASSERT_EQ(queue.DueOf(items[some_id].get()), some_due);
  }
}
}  // namespace
}  // namespace kestrune::cron
