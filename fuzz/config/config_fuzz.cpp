// Fuzz target for the source merge, obfuscated values, the settings store,
// decoding into the records and the JSON print (scripts/fuzz config).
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
