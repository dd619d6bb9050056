// Text-form log lines per second with four fields, to a null sink and to a
// file, from one and from four threads.
//   build/bench/logger/logger_bench
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "src/logger/logger.h"

namespace kestrune::logger {
namespace {

// Measures how fast a shared four-field entry can be logged, once into a writer that discards
// lines and once into a temporary file. In both benchmarks thread 0 installs the process-wide
// formatter and output, then all threads run the same loop.
class NullWriter final : public Writer {
 public:
  Result<void> Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

const Entry& fourFields() {
  static const Entry entry = Entry()
                                 .WithField("version", "v4.1.2")
                                 .WithField("tag", "__main__")
                                 .WithField("trace_id", "6f1c2a9e")
                                 .WithField("project", "project one");
  return entry;
}

void lines(benchmark::State& state) {
  for (auto _ : state) fourFields().Infof("流程 %s 开始执行,间隔 %d", "flow-1", 5);
  state.SetItemsProcessed(state.iterations());
}

void BM_TextToNull(benchmark::State& state) {
  // Threads wait for one another at the start of the timed loop, so this setup is done before any
  // line is logged.
  if (state.thread_index() == 0) {
    SetFormatter("text");
    SetOutput(std::make_shared<NullWriter>());
  }
  lines(state);
}
BENCHMARK(BM_TextToNull)->Threads(1)->Threads(4)->UseRealTime();

void BM_TextToFile(benchmark::State& state) {
  static int fd = -1;
  if (state.thread_index() == 0) {
    char path[] = "/tmp/logger_bench.XXXXXX";
    fd = mkstemp(path);
    // The unlinked file stays writable through fd and vanishes once closed.
    unlink(path);
    SetFormatter("text");
    SetOutput(FdWriter(fd));
  }
  lines(state);
  if (state.thread_index() == 0) {
    // Output moves to stderr first, so the logger isn't left writing to a closed descriptor.
    SetOutput(FdWriter(2));
    close(fd);
  }
}
BENCHMARK(BM_TextToFile)->Threads(1)->Threads(4)->UseRealTime();
}  // namespace
}  // namespace kestrune::logger

BENCHMARK_MAIN();
