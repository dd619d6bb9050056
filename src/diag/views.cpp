#include "src/diag/views.h"

#include <functional>
#include <map>

#include "src/base/printf.h"
#include "src/diag/reply.h"
#include "src/util/formatx/translate.h"
#include "src/util/timex/time.h"

namespace kestrune::diag {
namespace {

nlohmann::ordered_json timeOrNull(std::optional<cron::Seconds> t) {
  if (!t) return nullptr;
  return timex::Rfc3339Local(*t);
}

// The entries of the book joined with the scheduler's: a skip the scheduler
// saw after the firing the entry recorded is the last thing that happened.
nlohmann::ordered_json schedules(const Sources& s, const std::string& project) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!s.book) return out;
  std::map<int64_t, cron::EntryState> states;
  if (auto cron = s.cron.lock()) {
    for (const auto& state : cron->Snapshot()) states.emplace(state.id, state);
  }
  for (const auto& [id, e] : s.book->Entries()) {
    if (!project.empty() && e->project_id != project) continue;
    const auto state = states.find(id);
    if (state == states.end()) continue;  // removed from the scheduler meanwhile
    auto last = e->last->Read();
    if (state->second.lastSkipped && (!last.due || *state->second.lastSkipped >= *last.due)) {
      last = {state->second.lastSkipped, flow::FiringOutcome::kSkipped};
    }
    nlohmann::ordered_json item;
    item["project"] = e->project_id;
    item["flowId"] = e->id;
    item["flowName"] = e->name;
    item["expression"] = e->cron.cron;
    item["description"] = formatx::TranslateToChinese(e->cron.cron, formatx::CRON_TIME_CN);
    item["next"] = timeOrNull(state->second.next);
    item["last"] = timeOrNull(last.due);
    item["lastOutcome"] = last.due ? nlohmann::ordered_json(flow::OutcomeName(last.outcome)) : nullptr;
    out.push_back(std::move(item));
  }
  return out;
}

// The replica's role for /healthz: what it does and since when.
std::string replicaLine(const replica::Leadership& leadership) {
  const replica::Status s = leadership.Read();
  const std::string since = timex::Rfc3339Local(std::chrono::floor<std::chrono::seconds>(s.since));
  if (s.role == replica::Role::kActive) {
    return base::Sprintf("replica active since %s, lease %x, may fire %.1f s more without a renewal", since, s.lease,
                         s.fenceSeconds);
  }
  return base::Sprintf("replica standby since %s, active replica %s", since, s.holder.empty() ? "unknown" : s.holder);
}

// The reason the service is not healthy, or "" when it is.
std::string unhealthy(const Sources& s) {
  auto cron = s.cron.lock();
  if (!cron || !cron->Running()) return "scheduler not running";
  auto mq = s.mq.lock();
  if (!mq || !mq->IsConnected()) return "broker not connected";
  return "";
}
}  // namespace

std::vector<std::unique_ptr<base::metrics::GaugeFunc>> ReplicaGauges(const Sources& sources) {
  std::vector<std::unique_ptr<base::metrics::GaugeFunc>> gauges;
  if (!sources.replica) return gauges;
  struct Reading {
    const char* name;
    const char* help;
    std::function<double(const replica::Status&)> read;
  };
  const Reading readings[] = {
      {"kestrune_replica_active", "1 while this replica is the active one, which fires; 0 as a standby.",
       [](const replica::Status& s) { return s.role == replica::Role::kActive ? 1.0 : 0.0; }},
      {"kestrune_replica_since_seconds", "Unix time at which the replica took its present role.",
       [](const replica::Status& s) { return std::chrono::duration<double>(s.since.time_since_epoch()).count(); }},
      {"kestrune_replica_lease_seconds_left", "How long the active replica may still fire without renewing its lease.",
       [](const replica::Status& s) { return s.fenceSeconds; }},
  };
  for (const Reading& r : readings) {
    gauges.push_back(std::make_unique<base::metrics::GaugeFunc>(
        r.name, r.help, std::vector<std::string>{}, [replica = sources.replica, read = r.read] {
          return std::vector<base::metrics::GaugeFunc::Sample>{{{}, read(replica->Read())}};
        }));
  }
  return gauges;
}

std::vector<base::metrics::GaugeFunc::Sample> EntriesPerProject(const Sources& sources) {
  std::map<std::string, double> counts;
  if (sources.book) {
    for (const auto& [id, e] : sources.book->Entries()) counts[e->project_id] += 1;
  }
  std::vector<base::metrics::GaugeFunc::Sample> out;
  for (auto& [project, n] : counts) out.push_back({{project}, n});
  return out;
}

void AddViews(httplib::Server& server, const std::string& prefix, const Sources& sources) {
  server.Get(prefix + "/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(base::metrics::Default().Expose(), "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get(prefix + "/schedules", [sources](const httplib::Request& req, httplib::Response& res) {
    ResJSON(req, res, 200, schedules(sources, req.get_param_value("project")));
  });
  server.Get(prefix + "/healthz", [sources](const httplib::Request&, httplib::Response& res) {
    const std::string reason = unhealthy(sources);
    res.status = reason.empty() ? 200 : 503;
    std::string body = reason.empty() ? "ok\n" : reason + "\n";
    if (sources.replica) body += replicaLine(*sources.replica) + "\n";
    res.set_content(body, "text/plain; charset=utf-8");
  });
}
}  // namespace kestrune::diag
