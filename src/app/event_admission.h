// What stands between a broker event and the platform: the projects the
// platform lists, so that an event for an id nobody knows costs neither a
// platform query nor memory, and the added flows waiting for their project's
// registration, so that a burst of adds holds one task per project. Both
// thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/flow/catch_up.h"

namespace kestrune::bll {

class KnownProjects {
 public:
  using List = std::function<Result<std::vector<std::string>>(const Context&)>;
  // Waits `for` unless `ctx` ends first (tests move a clock instead).
  using Pause = std::function<void(const Context& ctx, base::Clock::duration for_)>;
  // The list is read at most this often for ids it did not hold.
  static constexpr std::chrono::seconds kRefreshEvery{10};

  explicit KnownProjects(List list, base::Now now = base::SystemNow, Pause pause = nullptr);

  // The platform's list as just read (start-up, every timeout pass). Returns
  // the ids it no longer holds.
  std::vector<std::string> Replace(const std::vector<std::string>& ids);
  // True when the platform lists `id`. An id it did not list is looked up in
  // a list read after `arrived` (the event's arrival), read for it if need be:
  // one read for all waiting callers, at most one per kRefreshEvery, so a new
  // project's first event is not refused by a list older than the project.
  // A list that cannot be read admits the event, logged: the platform decides then.
  bool Admit(const Context& ctx, const std::string& id, base::TimePoint arrived);
  size_t Size() const;

 private:
  const List list_;
  const base::Now now_;
  const Pause pause_;
  mutable std::mutex mu_;  // guards ids_ and read_
  std::unordered_set<std::string> ids_;
  std::optional<base::TimePoint> read_;  // the last read, by Replace or Admit
  std::mutex reading_;                   // one read of the list at a time
};

// The projects whose start-up registration still has to catch up what was
// missed while the service was down: each is caught up once, after the first
// registration of it that succeeds (a change event's rebuild included, which
// may have replaced the start-up one), beside the rebuilds, one project at a
// time: a slow engine holds no rebuild slot. One catch-up session holds the
// progress mark at the predecessor's from construction until every listed
// project's first registration has ended and its catch-up with it; a project
// whose first registration failed is not caught up.
class StartupCatchUp : public std::enable_shared_from_this<StartupCatchUp> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  StartupCatchUp(std::shared_ptr<flow::CatchUp> catchUp, base::Now now, Spawn spawn);
  // The projects listed at start; called once, before their registrations start.
  void Expect(const std::vector<std::string>& projects);
  // After a registration of `project` that succeeded.
  void Registered(const std::string& project);
  // After any registration of `project`, whichever way it ended.
  void Ended(const std::string& project);

 private:
  void drain();
  // Under mu_: the session ends once nothing of the start-up is left.
  void releaseIfDone(std::shared_ptr<flow::CatchUp::Session>& out);

  const std::shared_ptr<flow::CatchUp> catchUp_;
  const base::Now now_;
  const Spawn spawn_;
  std::mutex mu_;
  std::shared_ptr<flow::CatchUp::Session> session_;  // guarded by mu_
  bool begun_ = false;
  std::unordered_set<std::string> expected_;  // guarded by mu_: not yet registered
  std::unordered_set<std::string> pending_;   // guarded by mu_: first registration not yet ended
  std::deque<std::string> queue_;             // guarded by mu_: registered, to catch up
  bool working_ = false;                      // guarded by mu_: a drain runs
};

class PendingAdds {
 public:
  explicit PendingAdds(size_t limit) : limit_(limit) {}

  // Queues an added flow: a later add of the same flow id replaces the
  // earlier one in its place. False, and the project's queue dropped, when
  // the project already holds `limit` flows: a rebuild from the platform's
  // list serves them all instead.
  bool Push(const std::string& project, const std::string& flow_id, nlohmann::json flow);
  // The project's queued flows in arrival order; the queue is emptied.
  std::vector<nlohmann::json> Take(const std::string& project);
  size_t Size() const;

 private:
  struct Queue {
    std::vector<nlohmann::json> flows;
    std::unordered_map<std::string, size_t> at;  // flow id -> place in flows
  };
  const size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Queue> queues_;  // guarded by mu_
};
}  // namespace kestrune::bll
