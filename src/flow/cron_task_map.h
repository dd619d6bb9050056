// CronTaskMap: the schedule entries registered for each project. Registrations
// of one project are carried out one after the other (Locked holds that
// project's lock for the whole registration); different projects never wait
// for each other. Besides the ids it keeps what each rebuild registered, so
// that the next rebuild can leave unchanged flows alone. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::flow {

using EntryIDs = std::vector<int64_t>;
struct ScheduleEntry;
// The project's entries, by entry id: what a rebuild compares against and an
// add replaces by flow id.
using RebuiltEntries = std::map<int64_t, std::shared_ptr<const ScheduleEntry>>;

class CronTaskMap {
 public:
  // The project's list while its registration runs; absent until the first one.
  class Locked {
   public:
    std::optional<EntryIDs>& ids() { return slot_->ids; }
    RebuiltEntries& rebuilt() { return slot_->rebuilt; }

   private:
    friend class CronTaskMap;
    struct Slot {
      std::mutex mu;
      std::optional<EntryIDs> ids;
      RebuiltEntries rebuilt;
    };
    explicit Locked(std::shared_ptr<Slot> slot) : slot_(std::move(slot)), lock_(slot_->mu) {}
    std::shared_ptr<Slot> slot_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits until no other registration of the project runs.
  Locked Lock(std::string_view project_id);
  // A snapshot of the project's list.
  std::optional<EntryIDs> Get(std::string_view project_id);
  // Drops the project's slot when it holds no entry and no registration runs
  // (a project the platform no longer lists); false when it stays.
  bool Forget(std::string_view project_id);
  size_t Projects();

 private:
  std::shared_ptr<Locked::Slot> slot(std::string_view project_id);

  std::mutex mu_;  // guards slots_ only
  std::map<std::string, std::shared_ptr<Locked::Slot>, std::less<>> slots_;
};
}  // namespace kestrune::flow
