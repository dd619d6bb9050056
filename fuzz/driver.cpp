// The main of a fuzz target. With files or folders it runs every file in them,
// which is how ctest replays the seeds and the inputs that once failed
// (fuzz/<target>/found). With no argument it runs inputs from AFL++: linked with
// AFL++'s runtime (KESTRUNE_AFL), many per fork in persistent mode, read from
// shared memory; without it, the one input on standard input. A finding aborts
// under the sanitizers or escapes as an exception, so a clean return means every
// input passed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifdef KESTRUNE_AFL
// AFL++'s runtime (afl-compiler-rt.o): the fork server, the input in shared
// memory and the persistent loop. Debian's gcc plugin for AFL++ refuses this g++
// and the classic afl-g++ has no persistent mode (about 50 executions a second
// under ASan), so g++ instruments with -fsanitize-coverage=trace-pc and the hook
// below turns each block into an edge of AFL++'s map.
extern "C" {
int __afl_persistent_loop(unsigned int max_count);
void __afl_manual_init();
void __afl_trace(uint32_t location);
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
int __afl_sharedmem_fuzzing = 1;

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  __afl_trace(static_cast<uint32_t>((pc ^ (pc >> 15)) & 0xFFFF));  // the map has 64 KiB
}
}
#endif

namespace {
int runOne(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readStdin() { return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()}; }

#ifdef KESTRUNE_AFL
int fuzzPersistently() {
  // afl-fuzz finds these marks in the binary: many inputs per fork, and the
  // fork server starts here rather than before main.
  static volatile const char* persistent __attribute__((used));
  static volatile const char* deferred __attribute__((used));
  persistent = "##SIG_AFL_PERSISTENT##";
  deferred = "##SIG_AFL_DEFER_FORKSRV##";
  __afl_manual_init();
  // Every target builds its state afresh per input, so one fork serves many.
  while (__afl_persistent_loop(10000)) {
    if (__afl_fuzz_ptr != nullptr) {
      LLVMFuzzerTestOneInput(__afl_fuzz_ptr, *__afl_fuzz_len);
    } else {
      runOne(readStdin());  // not under afl-fuzz: the loop runs once
    }
  }
  return 0;
}
#endif
}  // namespace

int main(int argc, char** argv) {
#ifdef KESTRUNE_AFL
  if (argc < 2) return fuzzPersistently();
#endif
  if (argc < 2) return runOne(readStdin());
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (std::filesystem::exists(arg)) {
      files.push_back(arg);
    }
  }
  for (const auto& file : files) runOne(readFile(file));
  std::printf("%zu inputs passed\n", files.size());
  return files.empty() ? 1 : 0;
}
