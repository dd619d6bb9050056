/*
 * Adds records from a seed file to a running store. ReloadSeed reads the file, passes it to
 * AddNewRecords and turns either outcome into a line of text.
 */
#include "tools/platform-sim/seed_reload.h"

#include <fmt/format.h>

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// Kinds whose records are found by "id"; "records" and "dataLatest" are not.
bool reloadable(const std::string& kind) { return kind != "records" && kind != "dataLatest"; }
}  // namespace

Result<int> AddNewRecords(Store& store, const json& seed) {
  // Checks the whole seed before the first Insert, so a fault in a late project leaves nothing
  // half added.
  if (auto checked = Store::FromJson(seed); !checked) return Unexpected(checked.error());
  int added = 0;
  const json projects = seed.value("data", json::object());
  for (const auto& [project, data] : projects.items()) {
    for (const auto& [kind, list] : data.items()) {
      if (!reloadable(kind) || !list.is_array()) continue;
      for (const json& record : list) {
        // Insert returns false for an id already in the list, so an id repeated within the seed is
        // counted once.
        if (record.contains("id") && store.Insert(kind, project, record)) ++added;
      }
    }
  }
  return added;
}

std::string ReloadSeed(Store& store, const std::string& path) {
  auto seed = ReadJsonFile(path);
  if (!seed) return fmt::format("platform-sim seed reload failed: {}", seed.error().Text());
  auto added = AddNewRecords(store, *seed);
  if (!added) return fmt::format("platform-sim seed reload failed: {}", added.error().Text());
  return fmt::format("platform-sim seed reloaded: {} new record(s)", *added);
}
}  // namespace kestrune::platformsim
