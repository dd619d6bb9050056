/*
 * Keeps events for unknown projects out, runs the start-up catch-up beside the registrations and
 * gathers added flows per project. Admit answers from the id set and, for an unknown id, may read
 * the project list again and store it through Replace. Expect names the listed projects first,
 * then Registered and Ended report each registration; the drain task works off the queue, and the
 * session is let go when nothing is left. PendingAdds is filled by Push and emptied by Take.
 */
#include "src/app/event_admission.h"

#include "src/logger/logger.h"

namespace kestrune::bll {

KnownProjects::KnownProjects(List list, base::Now now, Pause pause)
    : list_(std::move(list)),
      now_(std::move(now)),
      pause_(pause ? std::move(pause) : [](const Context& ctx, auto for_) {
        (void)ctx.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(for_));
      }) {}

std::vector<std::string> KnownProjects::Replace(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> fresh(ids.begin(), ids.end());
  std::vector<std::string> gone;
  std::lock_guard lock(mu_);
  for (const std::string& id : ids_) {
    if (!fresh.contains(id)) gone.push_back(id);
  }
  ids_ = std::move(fresh);
  read_ = now_();
  return gone;
}

bool KnownProjects::Admit(const Context& ctx, const std::string& id, base::TimePoint arrived) {
  const auto known = [&] {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
  };
  if (known()) return true;
  // Held through the pause and the read, while mu_ is not, so known projects are admitted
  // meanwhile. Callers that waited here look again, as the read before them may have brought their
  // id.
  std::lock_guard one(reading_);
  std::optional<base::TimePoint> read;
  {
    std::lock_guard lock(mu_);
    if (ids_.contains(id)) return true;
    if (read_ && *read_ >= arrived) return false;  // read since the event came, without it
    read = read_;
  }
  // A list read 4 s ago leaves a pause of 6 s before the next read.
  if (read && now_() - *read < kRefreshEvery) pause_(ctx, *read + kRefreshEvery - now_());
  auto listed = list_(ctx);
  if (!listed) {
    std::lock_guard lock(mu_);
    read_ = now_();  // a failing platform is not asked again at every event either
    logger::WithContext(ctx).Warnf("读取项目列表失败, 项目 %s 的事件照常处理: %s", id, listed.error());
    return true;
  }
  Replace(*listed);
  return known();
}

size_t KnownProjects::Size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

StartupCatchUp::StartupCatchUp(std::shared_ptr<flow::CatchUp> catchUp, base::Now now, Spawn spawn)
    : catchUp_(std::move(catchUp)), now_(std::move(now)), spawn_(std::move(spawn)) {
  // Before any mark can be written: the first one waits for the start-up's catch-up.
  if (catchUp_ && catchUp_->window().count() > 0) session_ = catchUp_->Open();
}

void StartupCatchUp::Expect(const std::vector<std::string>& projects) {
  // Declared before the lock, so it is destroyed after it: this reference to the session is
  // dropped with mu_ released.
  std::shared_ptr<flow::CatchUp::Session> ended;
  std::lock_guard lock(mu_);
  begun_ = true;
  if (session_) {
    expected_.insert(projects.begin(), projects.end());
    pending_.insert(projects.begin(), projects.end());
  }
  releaseIfDone(ended);
}

void StartupCatchUp::Registered(const std::string& project) {
  std::lock_guard lock(mu_);
  if (expected_.erase(project) == 0) return;
  queue_.push_back(project);
  if (working_) return;
  working_ = true;
  // Called with mu_ held: spawn_ must not run the task on this thread before it returns, as drain
  // takes the same mutex.
  spawn_([self = shared_from_this()] { self->drain(); });
}

// For a registration that succeeded, Registered has to come first; otherwise the erase from
// expected_ here would cancel its catch-up.
void StartupCatchUp::Ended(const std::string& project) {
  std::shared_ptr<flow::CatchUp::Session> ended;
  std::lock_guard lock(mu_);
  if (pending_.erase(project) == 0) return;
  // A failed first registration is not caught up later: the mark has moved on by then.
  expected_.erase(project);
  releaseIfDone(ended);
}

void StartupCatchUp::drain() {
  for (;;) {
    std::string project;
    std::shared_ptr<flow::CatchUp::Session> session, ended;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        // Cleared under the same lock that saw the queue empty, so a project registered just
        // afterwards starts a new drain and is not left behind.
        working_ = false;
        releaseIfDone(ended);
        return;
      }
      project = std::move(queue_.front());
      queue_.pop_front();
      session = session_;
    }
    if (session) catchUp_->Project(project, now_(), *session);
  }
}

void StartupCatchUp::releaseIfDone(std::shared_ptr<flow::CatchUp::Session>& out) {
  if (begun_ && pending_.empty() && queue_.empty() && !working_) out = std::move(session_);
}

bool PendingAdds::Push(const std::string& project, const std::string& flow_id, nlohmann::json flow) {
  std::lock_guard lock(mu_);
  Queue& queue = queues_[project];
  if (!flow_id.empty()) {
    if (auto it = queue.at.find(flow_id); it != queue.at.end()) {
      queue.flows[it->second] = std::move(flow);
      return true;
    }
  }
  // Tested after the replacement, so a full queue still takes a newer version of a flow it holds.
  // With a limit of 2, adds of f1, f2 and f1 again succeed and leave two flows; a following f3
  // drops the queue.
  if (queue.flows.size() >= limit_) {
    queues_.erase(project);
    return false;
  }
  if (!flow_id.empty()) queue.at.emplace(flow_id, queue.flows.size());
  queue.flows.push_back(std::move(flow));
  return true;
}

std::vector<nlohmann::json> PendingAdds::Take(const std::string& project) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(project);
  if (it == queues_.end()) return {};
  std::vector<nlohmann::json> flows = std::move(it->second.flows);
  queues_.erase(it);
  return flows;
}

size_t PendingAdds::Size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [project, queue] : queues_) n += queue.flows.size();
  return n;
}
}  // namespace kestrune::bll
