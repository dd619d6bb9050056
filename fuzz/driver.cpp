// The main of a fuzz target outside a fuzzing engine. With no argument it runs
// the one input on standard input, as AFL++ feeds each input; with files or
// folders it runs every file in them, which is how ctest replays the seeds and
// the inputs that once failed (fuzz/<target>/found). A finding aborts under the
// sanitizers or escapes as an exception, so a clean return means every input passed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int runOne(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return runOne({std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()});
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
