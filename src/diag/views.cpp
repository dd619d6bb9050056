#include "src/diag/views.h"

#include <map>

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

// The reason the service is not healthy, or "" when it is.
std::string unhealthy(const Sources& s) {
  auto cron = s.cron.lock();
  if (!cron || !cron->Running()) return "scheduler not running";
  auto mq = s.mq.lock();
  if (!mq || !mq->IsConnected()) return "broker not connected";
  return "";
}
}  // namespace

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
    res.set_content(reason.empty() ? "ok\n" : reason + "\n", "text/plain; charset=utf-8");
  });
}
}  // namespace kestrune::diag
