// The process-wide settings store: every merged source tree ends up here, with
// keys folded to lower case. Loading fills it; the platform API client later
// merges the configuration centre into it and reads its own section back.
// Thread-safe.
#pragma once

#include <mutex>
#include <string_view>

#include "src/base/error.h"
#include "src/config/decode.h"
#include "src/config/tree.h"

namespace kestrune::config {

class SettingsStore {
 public:
  // Merges `tree` (a section) in: later values replace earlier ones leaf by
  // leaf, sections merge key by key. Two keys of one section that differ only
  // in case: the later in byte order replaces the other whole.
  [[nodiscard]] Result<void> Merge(const Tree& tree);

  // Decodes the whole store into `record` (see decode.h).
  template <Record R>
  [[nodiscard]] Result<void> Decode(R& record) const {
    std::lock_guard lock(mu_);
    return config::Decode(tree_, record);
  }

  // The section at a dotted path ("App.API"), matched without regard to case;
  // an empty section when the path leads nowhere or to a value.
  Tree Section(std::string_view dotted_path) const;

  // A copy of everything.
  Tree All() const;
  // Empties the store (tests).
  void Reset();

 private:
  mutable std::mutex mu_;
  Tree tree_ = Tree::object();
};

SettingsStore& Settings();
}  // namespace kestrune::config
