// Fuzz target for the source merge, obfuscated values, the settings store,
// decoding into the records and the JSON print. Written libFuzzer-style and
// built with AFL++ outside the default CMake build. Debian's afl-g++-fast
// plugin refuses this machine's g++ point release ("GCC and plugin have
// incompatible versions"); the classic afl-g++ works, with the small stdin
// main below (-DFUZZ_STDIN_MAIN) in place of libAFLDriver. From the repository root:
//
//   mkdir -p build-fuzz/obj build-fuzz/in && cp fuzz/config/seeds/* build-fuzz/in/
//   for f in fuzz/config/merge_decode_fuzz.cpp src/config/{tree,yaml_reader,decrypt,decode,store}.cpp \
//            src/util/aaes/{aes,base64}.cpp src/base/{printf,error,response_error}.cpp; do
//     afl-g++ -std=c++23 -O1 -g -I. -DFUZZ_STDIN_MAIN -c $f -o build-fuzz/obj/$(basename $f .cpp).o; done
//   afl-g++ -o build-fuzz/config_fuzz build-fuzz/obj/*.o -lyaml-cpp -lfmt -lcrypto
//   AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 nice afl-fuzz -i build-fuzz/in \
//     -o build-fuzz/out -V 600 -- build-fuzz/config_fuzz
//
// (Where afl-g++-fast works, drop -DFUZZ_STDIN_MAIN and link /usr/lib/afl/libAFLDriver.a.)
//
// Input: entries separated by NUL bytes; the first byte of each picks the
// format ('j' json, 'y' yaml, 'x' xml, anything else: no format, the rest being
// "key=value"). Any crash, hang or uncaught exception is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/decrypt.h"
#include "src/config/encode.h"
#include "src/config/store.h"
#include "src/config/tree.h"

using namespace kestrune::config;

namespace {
std::vector<Entry> entriesOf(std::string_view data) {
  std::vector<Entry> entries;
  while (!data.empty()) {
    const size_t end = std::min(data.find('\0'), data.size());
    std::string_view part = data.substr(0, end);
    data.remove_prefix(std::min(end + 1, data.size()));
    if (part.empty()) continue;
    const char kind = part[0];
    part.remove_prefix(1);
    if (kind == 'j' || kind == 'y' || kind == 'x') {
      const std::string format = kind == 'j' ? "json" : kind == 'y' ? "yaml" : "xml";
      entries.push_back({"fuzz." + format, std::string(part), format});
    } else {
      const size_t eq = std::min(part.find('='), part.size());
      entries.push_back({std::string(part.substr(0, eq)), std::string(part.substr(std::min(eq + 1, part.size()))), ""});
    }
  }
  return entries;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool key_set = setenv("KESTRUNE_CONFIG_KEY", "0123456789abcdef0123456789abcdef", 1) == 0;
  (void)key_set;
  auto merged = mergeEntries(entriesOf(std::string_view(reinterpret_cast<const char*>(bytes), size)));
  if (!merged) return 0;
  if (!DecryptConfig(*merged)) return 0;
  const Tree snapshot = Tree::parse(merged->dump(-1, ' ', false, Tree::error_handler_t::replace));
  SettingsStore store;
  if (!store.Merge(snapshot)) return 0;
  AppConfig conf;
  if (store.Decode(conf)) {
    Encode(conf, Secrets::kMask).dump(1, ' ', false, OrderedTree::error_handler_t::replace);
  }
  Config service;
  std::ignore = store.Decode(service);
  APISection api;
  std::ignore = Decode(store.Section("App.API"), api);
  return 0;
}

#ifdef FUZZ_STDIN_MAIN
#include <iostream>
#include <iterator>

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}
#endif
