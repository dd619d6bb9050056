// What a thread of the executor costs when its task blocks, as a task waiting
// on a silent platform does: for N blocked tasks, the time until all of them
// run (threads are summoned one at a time), the resident memory per blocked
// thread, and how long a short task queued behind them waits for a thread.
//
//   build/bench/executor/executor_bench [--blocked 64,256,1024,4096]
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/executor.h"

namespace {
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

int64_t residentBytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Holds every task given to it until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    arrived_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void AwaitArrivals(size_t n) {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_, arrived_;
  size_t waiting_ = 0;
  bool open_ = false;
};

void measure(size_t blocked) {
  kestrune::base::Executor executor(blocked + 1);
  Gate gate;
  const int64_t before = residentBytes();
  const auto t0 = Clock::now();
  std::vector<kestrune::base::Executor::Task> tasks(blocked, [&gate] {
    // A call's stack: the frames a gRPC call and JSON decoding touch.
    volatile char frame[16 * 1024];
    frame[0] = 1;
    frame[sizeof frame - 1] = 1;
    gate.Wait();
  });
  executor.GoAll(std::move(tasks));
  gate.AwaitArrivals(blocked);
  const double ramp = Millis(Clock::now() - t0).count();
  const double per_thread = static_cast<double>(residentBytes() - before) / static_cast<double>(blocked);
  std::promise<void> ran;
  const auto t1 = Clock::now();
  executor.Go([&ran] { ran.set_value(); });
  ran.get_future().wait();
  const double short_wait = Millis(Clock::now() - t1).count();
  gate.Open();
  executor.Shutdown();
  fmt::print(
      "{:>6} blocked tasks: all running after {:8.1f} ms, {:6.1f} KB resident per thread, "
      "a short task behind them ran after {:.2f} ms\n",
      blocked, ramp, per_thread / 1024, short_wait);
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes{64, 256, 1024, 4096};
  CLI::App app{"Cost of blocked executor threads."};
  app.add_option("--blocked", sizes, "numbers of blocked tasks")->delimiter(',');
  CLI11_PARSE(app, argc, argv);
  for (size_t n : sizes) measure(n);
  return 0;
}
