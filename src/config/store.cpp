/*
 * Keeps a settings tree behind a mutex, with its keys folded to lower case on the way in. Merge
 * folds the incoming tree before it takes the lock, and Section folds each part of its path, so
 * lookups match in any letter case. Section and All return copies, which stay valid after the lock
 * is released.
 */
#include "src/config/store.h"

#include <algorithm>

namespace kestrune::config {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A deep copy with every section key folded (in lists too).
Tree folded(const Tree& v) {
  if (v.is_object()) {
    Tree out = Tree::object();
    // Keys come in byte order, so with "APP" and "App" the second assignment overwrites the first
    // one's section instead of merging with it.
    for (const auto& [key, value] : v.items()) out[lower(key)] = folded(value);
    return out;
  }
  if (v.is_array()) {
    Tree out = Tree::array();
    for (const auto& value : v) out.push_back(folded(value));
    return out;
  }
  return v;
}
}  // namespace

Result<void> SettingsStore::Merge(const Tree& tree) {
  if (!tree.is_object()) return Unexpected(Errorf("settings must be a section, not %s", tree.type_name()));
  Tree incoming = folded(tree);
  std::lock_guard lock(mu_);
  mergeTree(tree_, std::move(incoming));
  return {};
}

Tree SettingsStore::Section(std::string_view dotted_path) const {
  std::lock_guard lock(mu_);
  if (dotted_path.empty()) return tree_;
  const Tree* node = &tree_;
  for (size_t start = 0; start <= dotted_path.size();) {
    size_t dot = dotted_path.find('.', start);
    if (dot == std::string_view::npos) dot = dotted_path.size();
    // On a node that is not an object, find gives end(), so a path that continues below a plain
    // value yields an empty section instead of throwing.
    auto it = node->find(lower(dotted_path.substr(start, dot - start)));
    if (it == node->end()) return Tree::object();
    node = &*it;
    start = dot + 1;
  }
  return node->is_object() ? *node : Tree::object();
}

Tree SettingsStore::All() const {
  std::lock_guard lock(mu_);
  return tree_;
}

void SettingsStore::Reset() {
  std::lock_guard lock(mu_);
  tree_ = Tree::object();
}

SettingsStore& Settings() {
  static SettingsStore store;
  return store;
}
}  // namespace kestrune::config
