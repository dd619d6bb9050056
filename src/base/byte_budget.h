// A budget of bytes for work whose memory grows with its input (flow lists
// being read and parsed): a taker waits, first come first served, until its
// bytes fit beside those already held. One larger than the whole budget waits
// until nothing is held and then runs alone, so a single huge input is served,
// never refused. Thread-safe; a grant must not outlive its budget.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace kestrune::base {

class ByteBudget {
 public:
  explicit ByteBudget(size_t bytes) : total_(bytes == 0 ? 1 : bytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes held until the grant ends or changes.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Grant& operator=(Grant&& other) noexcept;
    ~Grant() { Release(); }
    size_t Bytes() const { return budget_ != nullptr ? bytes_ : 0; }
    // Holds `bytes` instead: less gives the rest back at once; more gives all
    // back and waits its turn again for the whole, at the back of the line
    // (waiting while holding could leave two growers waiting for each other).
    void Resize(size_t bytes);
    void Release();

   private:
    friend class ByteBudget;
    Grant(ByteBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // Waits until `bytes` fit (or nothing is held), then holds them. Taking 0
  // bytes never waits.
  Grant Take(size_t bytes);

  size_t Total() const { return total_; }
  size_t Held() const;
  // The most held at once so far.
  size_t Peak() const;
  // Takers waiting their turn.
  size_t Waiting() const;

 private:
  void give(size_t bytes);

  const size_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  size_t peak_ = 0;
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> line_;  // tickets of the takers waiting, in arrival order
};
}  // namespace kestrune::base
