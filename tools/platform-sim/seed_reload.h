// Flows (and other records) added while the simulator runs: the seed file is
// read again and what it has beyond the store is added. Records already in the
// store keep what calls made of them (a flow marked invalid stays invalid), and
// records missing from the file stay too: a reload only ever adds.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "tools/platform-sim/store.h"

namespace kestrune::platformsim {
// Adds the records of `seed` ("data" -> project -> kind -> list) whose id the
// store's list lacks; returns how many were added. Table records and latest
// values are keyed otherwise and are not reloaded. Refuses a seed of the wrong
// shape (as Store::FromJson does) and changes nothing then.
[[nodiscard]] Result<int> AddNewRecords(Store& store, const nlohmann::json& seed);

// Reads `path` and adds its new records; the line the program prints about it.
std::string ReloadSeed(Store& store, const std::string& path);
}  // namespace kestrune::platformsim
