// Peak memory of a burst of rebuilds reading large flow lists at once: the
// flow cache's reads of `--projects` lists of `--list-mb` MB each, all started
// together, as start-up or a burst of "change" events does (16 rebuilds run
// at once). The platform is a stand-in that hands every read its own copy of
// the reply's text, as a reply arriving would. Two bursts: the first reads
// lists of unknown size (start-up); the second, once the cached lists have
// expired, lists whose size the cache knows from the first.
//
//   build/bench/list_burst/list_burst_bench [--projects 16] [--list-mb 100] [--list-mib 512]
//
// The figure is the peak resident size of each burst above what the process
// held before it (the reply's text it copies from, the cached lists of the
// first burst). --list-mib 65536 is, for 16 lists, as good as no bound.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/service/seed.h"
#include "src/base/clock.h"
#include "src/cache/flow_cache.h"
#include "src/cache/flow_records.h"

namespace kestrune {
namespace {

// "VmHWM" or "VmRSS" of /proc/self/status, in bytes.
int64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Starts the peak over from now.
void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

class CopyingRecords final : public cache::FlowRecords {
 public:
  explicit CopyingRecords(const std::string& reply) : reply_(reply) {}
  Result<void> Query(const Context&, std::string_view, const nlohmann::json&, apiclient::Destination dest) override {
    const std::string arrived = reply_;  // the reply's bytes, this read's own
    return dest.DecodeText(arrived);
  }
  Result<void> Update(const Context&, std::string_view, std::string_view, const nlohmann::json&,
                      apiclient::Destination) override {
    return {};
  }

 private:
  const std::string& reply_;
};

// A list of about `bytes` bytes: flows with large drawings, which the reader reads past.
std::string listOf(size_t bytes) {
  constexpr size_t kDrawing = 50'000;
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i * kDrawing < bytes; ++i) {
    nlohmann::json flow = servicebench::ScheduleFlow("p", static_cast<int>(i));
    flow["flow"]["pad"] = std::string(kDrawing, 'x');
    list.push_back(std::move(flow));
  }
  return list.dump();
}

// The peak resident size during the burst, less what was resident before it.
int64_t burst(cache::FlowCache& cache, cache::FlowRecords& records, int projects) {
  resetPeak();
  const int64_t before = statusBytes("VmRSS");
  std::vector<std::thread> readers;
  for (int p = 0; p < projects; ++p) {
    readers.emplace_back([&, p] {
      auto list = cache.GetByType(records, "project-" + std::to_string(p), "计划事件");
      if (!list) fmt::print(stderr, "read failed: {}\n", list.error().Text());
    });
  }
  for (auto& r : readers) r.join();
  return statusBytes("VmHWM") - before;
}
}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  using namespace kestrune;
  int projects = 16;
  size_t list_mb = 100;
  size_t list_mib = 512;
  CLI::App app{"peak memory of a burst of flow-list reads"};
  app.add_option("--projects", projects, "lists read at once")->check(CLI::PositiveNumber);
  app.add_option("--list-mb", list_mb, "size of each list, MB")->check(CLI::PositiveNumber);
  app.add_option("--list-mib", list_mib, "what the reads may take at once, MiB")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  const std::string reply = listOf(list_mb * 1'000'000);
  base::TestClock clock(base::SystemNow());
  cache::FlowCache cache(clock.AsNow(), list_mib << 20);
  CopyingRecords records(reply);
  fmt::print("{} lists of {:.1f} MB, reads bounded to {} MiB\n", projects, reply.size() / 1e6, list_mib);
  const int64_t first = burst(cache, records, projects);
  fmt::print("first burst (sizes unknown): peak {:.0f} MiB above what was resident before\n", first / 1048576.0);
  clock.Advance(std::chrono::seconds(61));  // the cached lists expire: the next reads ask the platform
  const int64_t second = burst(cache, records, projects);
  fmt::print("second burst (sizes known):  peak {:.0f} MiB above what was resident before\n", second / 1048576.0);
  return 0;
}
