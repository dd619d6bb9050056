// The registered schedule entries by their scheduler id, for the operator's
// view ("why did my flow not run?"): what each entry fires, and how its last
// firing ended. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // One page of the entries by id: up to `limit` with ids above `after`, only
  // those of `project` unless it is empty; `more` when further ones follow.
  struct Page {
    std::vector<Item> items;
    bool more = false;
  };
  Page EntriesAfter(int64_t after, size_t limit, std::string_view project = {}) const;
  // The number of entries of each project that has any; kept as entries come
  // and go, so a metrics scrape costs one step per project, not per entry.
  std::map<std::string, size_t> CountByProject() const;

 private:
  void uncount(const std::string& project);

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<const ScheduleEntry>> entries_;
  std::map<std::string, size_t> per_project_;
};
}  // namespace kestrune::flow
