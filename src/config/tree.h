// Settings trees and the source merge. A source yields entries (key, raw
// bytes, format); each entry is read into a tree by its format and the trees
// are merged in order, the later winning. Keys keep their letter case here.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace kestrune::config {

// A nested key/value tree: sections are JSON objects.
using Tree = nlohmann::json;

struct Entry {
  std::string key;
  std::string data;
  std::string format;  // "" = none
};

// Deeper trees are refused: no configuration needs them, and the walks over a
// tree recurse once per level.
constexpr int kMaxDepth = 64;

// The text after the last "." of `name`, or "" when it has none.
std::string formatOf(std::string_view name);

// Reads one entry into a section: "json" and "yaml" by their readers; "xml"
// and "proto" fail; no format puts the data as a text at the key path made by
// splitting the key at every "."; any other format fails with
// "unsupported key: %s format: %s".
[[nodiscard]] Result<Tree> readEntry(const Entry& entry);
[[nodiscard]] Result<Tree> readYAML(std::string_view key, std::string_view data);

// Merges `from` into `into`: sections merge key by key, anything else
// (lists included) replaces the earlier value whole.
void mergeTree(Tree& into, Tree from);

// Reads every entry and merges them in order into one section.
[[nodiscard]] Result<Tree> mergeEntries(const std::vector<Entry>& entries);
}  // namespace kestrune::config
