// The registered schedule entries by their scheduler id, for the operator's
// view ("why did my flow not run?"): what each entry fires, and how its last
// firing ended. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "src/flow/schedule_entry.h"

namespace kestrune::flow {

class ScheduleBook {
 public:
  using Item = std::pair<int64_t, std::shared_ptr<const ScheduleEntry>>;

  void Add(int64_t id, std::shared_ptr<const ScheduleEntry> entry);
  void Remove(int64_t id);
  // Every entry, by id.
  std::vector<Item> Entries() const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<const ScheduleEntry>> entries_;
};
}  // namespace kestrune::flow
