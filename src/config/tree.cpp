/*
 * Turns entries into settings trees and merges them into one. readEntry picks a reader by the
 * format text, and mergeEntries merges the results in entry order, stopping at the first failure.
 * Depth is limited while a tree is read, because later walks such as mergeTree recurse once per
 * level.
 */
#include "src/config/tree.h"

namespace kestrune::config {
namespace {

Result<Tree> readJSON(std::string_view key, std::string_view data) {
  // The parser calls this while it reads, so the throw stops it before a deeper tree is built, and
  // the catch below returns it as an ordinary error.
  const auto limit_depth = [&](int depth, Tree::parse_event_t, Tree&) {
    if (depth > kMaxDepth) throw std::length_error(base::Sprintf("%s: nested deeper than %d levels", key, kMaxDepth));
    return true;
  };
  try {
    Tree tree = Tree::parse(data, limit_depth);
    if (!tree.is_object()) return Unexpected(Errorf("json: %s does not hold an object", key));
    return tree;
  } catch (const std::exception& e) {
    return Unexpected(Error::New(e.what()));
  }
}

// A text at the key path: "App.Log.Level" -> {"App": {"Log": {"Level": data}}}.
Result<Tree> readPlain(const Entry& entry) {
  std::vector<std::string_view> path;
  std::string_view rest = entry.key;
  // Empty parts are kept: "a..b" gives "a", "" and "b". A key without dots gives one part, so path
  // is never empty and the result is always a section.
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
    path.push_back(rest.substr(0, dot));
  }
  path.push_back(rest);
  if (path.size() > static_cast<size_t>(kMaxDepth)) {
    return Unexpected(Errorf("%s: nested deeper than %d levels", entry.key, kMaxDepth));
  }
  Tree tree = entry.data;
  // Builds from the inside out: for "App.Log.Level" the text is wrapped in Level, then Log, then
  // App.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    Tree section = Tree::object();
    section[std::string(*it)] = std::move(tree);
    tree = std::move(section);
  }
  return tree;
}
}  // namespace

std::string formatOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
}

Result<Tree> readEntry(const Entry& entry) {
  if (entry.format.empty()) return readPlain(entry);
  // Formats are compared exactly, so "JSON" and "yml" fall through to the error at the end.
  if (entry.format == "json") return readJSON(entry.key, entry.data);
  if (entry.format == "yaml") return readYAML(entry.key, entry.data);
  // Known formats whose readers cannot produce a settings tree.
  if (entry.format == "xml" || entry.format == "proto") {
    return Unexpected(Errorf("%s reader cannot read %s into settings", entry.format, entry.key));
  }
  return Unexpected(Errorf("unsupported key: %s format: %s", entry.key, entry.format));
}

void mergeTree(Tree& into, Tree from) {
  if (!into.is_object() || !from.is_object()) {
    into = std::move(from);
    return;
  }
  for (auto& [key, value] : from.items()) {
    auto it = into.find(key);
    if (it == into.end()) {
      into.emplace(key, std::move(value));
    } else {
      mergeTree(*it, std::move(value));
    }
  }
}

Result<Tree> mergeEntries(const std::vector<Entry>& entries) {
  // Starting from an object makes no entries give an empty section, not null, and lets the first
  // tree merge key by key.
  Tree merged = Tree::object();
  for (const Entry& entry : entries) {
    auto tree = readEntry(entry);
    if (!tree) return Unexpected(tree.error());
    mergeTree(merged, std::move(*tree));
  }
  return merged;
}
}  // namespace kestrune::config
