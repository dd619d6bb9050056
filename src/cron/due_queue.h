// The scheduler's priority queue: items by due second in a binary min-heap that
// keeps each item's position in the item itself (member `due_pos`), so removing
// any item and re-timing the earliest one cost O(log n). Keys sit beside the
// pointers, so sifting never touches the items. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::cron {

template <class T>
class DueQueue {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  bool Empty() const { return heap_.empty(); }
  size_t Size() const { return heap_.size(); }
  int64_t TopDue() const { return heap_.front().due; }
  T* Top() const { return heap_.front().item; }
  // The due second of a queued item.
  int64_t DueOf(const T* item) const { return heap_[item->due_pos].due; }

  void Push(T* item, int64_t due) {
    heap_.push_back({due, item});
    item->due_pos = static_cast<uint32_t>(heap_.size() - 1);
    up(heap_.size() - 1);
  }
  // Gives the earliest item a new due second.
  void RetimeTop(int64_t due) {
    heap_.front().due = due;
    down(0);
  }
  void Remove(T* item) {
    const size_t i = item->due_pos;
    item->due_pos = kAbsent;
    const size_t last = heap_.size() - 1;
    if (i != last) {
      heap_[i] = heap_[last];
      heap_[i].item->due_pos = static_cast<uint32_t>(i);
    }
    heap_.pop_back();
    if (i < heap_.size()) {
      up(i);
      down(heap_[i].item->due_pos);
    }
  }
  template <class F>
  void ForEach(F f) const {
    for (const auto& slot : heap_) f(slot.item);
  }
  // Forgets every item without touching it (the items may be gone already).
  void Clear() { heap_.clear(); }

 private:
  struct Slot {
    int64_t due;
    T* item;
  };

  void place(size_t i, const Slot& slot) {
    heap_[i] = slot;
    slot.item->due_pos = static_cast<uint32_t>(i);
  }
  void up(size_t i) {
    const Slot moving = heap_[i];
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (heap_[parent].due <= moving.due) break;
      place(i, heap_[parent]);
      i = parent;
    }
    place(i, moving);
  }
  void down(size_t i) {
    const Slot moving = heap_[i];
    const size_t n = heap_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child + 1].due < heap_[child].due) ++child;
      if (moving.due <= heap_[child].due) break;
      place(i, heap_[child]);
      i = child;
    }
    place(i, moving);
  }

  std::vector<Slot> heap_;
};
}  // namespace kestrune::cron
