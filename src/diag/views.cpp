#include "src/diag/views.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "src/base/printf.h"
#include "src/base/response_error.h"
#include "src/diag/reply.h"
#include "src/util/formatx/translate.h"
#include "src/util/timex/time.h"

namespace kestrune::diag {
namespace {

nlohmann::ordered_json timeOrNull(std::optional<cron::Seconds> t) {
  if (!t) return nullptr;
  return timex::Rfc3339Local(*t);
}

// What a /schedules request asks for: entries after the id `after`, at most `limit`.
struct PageQuery {
  int64_t after = 0;
  int64_t limit = kDefaultPage;
  std::string project;
};

// The query parameter `name` as a whole number from `least` to `most`; `fallback` without one.
Result<int64_t> wholeParam(const httplib::Request& req, const char* name, int64_t fallback, int64_t least,
                           int64_t most) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  int64_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end != text.data() + text.size() || value < least || value > most) {
    return Unexpected(base::NewResponseWithField(400, name, 400, nlohmann::json::object(),
                                                 "%s must be a whole number from %d to %d, not %q", name, least, most,
                                                 text));
  }
  return value;
}

Result<PageQuery> pageQuery(const httplib::Request& req) {
  PageQuery q;
  q.project = req.get_param_value("project");
  auto after = wholeParam(req, "after", 0, 0, INT64_MAX);
  if (!after) return Unexpected(after.error());
  auto limit = wholeParam(req, "limit", kDefaultPage, 1, kMaxPage);
  if (!limit) return Unexpected(limit.error());
  q.after = *after;
  q.limit = *limit;
  return q;
}

// Pages of /schedules are built one at a time. The largest takes several
// times its size while it is built, and clients asking for it all at once
// would hold that many times as much; one after the other, each soon has its
// reply written or waits for its client, where a new connection may cut it.
// The few that wait for their turn hold connections no new one may cut, so
// more are refused at once.
class PageTurns {
 public:
  // The turn to build a page; not owned when kQueue others wait for theirs
  // already (at once), or after kWait.
  std::unique_lock<std::timed_mutex> Take() {
    std::unique_lock turn(mu_, std::try_to_lock);
    if (turn.owns_lock()) return turn;
    if (waiting_.fetch_add(1) < kQueue) turn.try_lock_for(kWait);
    waiting_.fetch_sub(1);
    return turn;
  }

 private:
  static constexpr int kQueue = 4;
  static constexpr auto kWait = std::chrono::seconds(5);
  std::timed_mutex mu_;
  std::atomic<int> waiting_{0};
};

struct SchedulePage {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  std::optional<int64_t> next;  // the `after` of the following page, when there is one
};

// One page of the book's entries joined with the scheduler's states: a skip
// the scheduler saw after the firing the entry recorded is the last thing that
// happened. The scheduler is asked for this page's entries only.
SchedulePage schedules(const Sources& s, const PageQuery& q) {
  SchedulePage out;
  if (!s.book) return out;
  const flow::ScheduleBook::Page page = s.book->EntriesAfter(q.after, static_cast<size_t>(q.limit), q.project);
  if (page.more) out.next = page.items.back().first;
  std::vector<cron::EntryID> ids;
  ids.reserve(page.items.size());
  for (const auto& [id, e] : page.items) ids.push_back(id);
  std::unordered_map<int64_t, cron::EntryState> states;
  if (auto cron = s.cron.lock()) {
    for (const auto& state : cron->States(ids)) states.emplace(state.id, state);
  }
  for (const auto& [id, e] : page.items) {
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
    item["lastCaughtUp"] = last.caughtUp;
    out.items.push_back(std::move(item));
  }
  return out;
}

// The Link header that leads to the page after `after`.
std::string nextLink(const std::string& prefix, const PageQuery& q, int64_t after) {
  std::string url = base::Sprintf("%s/schedules?after=%d&limit=%d", prefix, after, q.limit);
  if (!q.project.empty()) url += "&project=" + httplib::detail::encode_query_param(q.project);
  return "<" + url + ">; rel=\"next\"";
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

// A line for a loop whose heartbeat is missing or stale, or "".
std::string loopStale(const char* loop, const base::Heartbeat& beat, base::Heartbeat::Clock::time_point now) {
  const auto last = beat.Last();
  if (!last) return base::Sprintf("%s not started", loop);
  if (now - *last <= kLoopStale) return "";
  return base::Sprintf("%s last went round %.1f s ago", loop, std::chrono::duration<double>(now - *last).count());
}

// Why the process should be restarted, one reason a line; none when its loops go round.
std::vector<std::string> notLive(const Sources& s) {
  std::vector<std::string> reasons;
  const auto now = base::Heartbeat::Clock::now();
  auto cron = s.cron.lock();
  if (!cron) {
    reasons.push_back("scheduler loop ended");
  } else if (std::string stale = loopStale("scheduler loop", cron->LoopHeartbeat(), now); !stale.empty()) {
    reasons.push_back(std::move(stale));
  }
  if (s.runLoop) {
    if (std::string stale = loopStale("run loop", *s.runLoop, now); !stale.empty()) reasons.push_back(std::move(stale));
  }
  return reasons;
}

// True when the replica knows whether it is the active one: it is, or it has
// seen another replica hold the key. Its own name as the holder while it is
// not active means it lost its fence and cannot tell yet.
bool knowsRole(const replica::Leadership& leadership) {
  const replica::Status s = leadership.Read();
  if (s.role == replica::Role::kActive) return true;
  return !s.holder.empty() && s.holder != leadership.options().identity;
}

// Why the service does not do its work yet, one reason a line; none when it does.
std::vector<std::string> notReady(const Sources& s) {
  std::vector<std::string> reasons;
  auto cron = s.cron.lock();
  if (!cron || !cron->Running()) reasons.push_back("scheduler not running");
  if (s.startup) {
    const auto progress = s.startup->Read();
    if (!progress) {
      reasons.push_back("start-up registration not begun");
    } else if (progress->pending > 0) {
      reasons.push_back(
          base::Sprintf("start-up registration: %d of %d projects pending", progress->pending, progress->listed));
    }
  }
  auto mq = s.mq.lock();
  if (!mq || !mq->IsConnected()) reasons.push_back("broker disconnected");
  if (s.replica && !knowsRole(*s.replica)) reasons.push_back("replica role unknown");
  return reasons;
}

// 200 "ok", or 503 with the reasons, one a line.
void probeAnswer(httplib::Response& res, const std::vector<std::string>& reasons) {
  res.status = reasons.empty() ? 200 : 503;
  std::string body = reasons.empty() ? "ok\n" : "";
  for (const std::string& r : reasons) body += r + "\n";
  res.set_content(body, "text/plain; charset=utf-8");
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

std::unique_ptr<base::metrics::GaugeFunc> BrokerGauge(const Sources& sources) {
  return std::make_unique<base::metrics::GaugeFunc>(
      "kestrune_broker_connected", "1 while the connection to the message broker is up, 0 while it is down.",
      std::vector<std::string>{}, [mq = sources.mq] {
        const auto client = mq.lock();
        return std::vector<base::metrics::GaugeFunc::Sample>{{{}, client && client->IsConnected() ? 1.0 : 0.0}};
      });
}

std::vector<base::metrics::GaugeFunc::Sample> EntriesPerProject(const Sources& sources) {
  std::vector<base::metrics::GaugeFunc::Sample> out;
  if (!sources.book) return out;
  for (const auto& [project, n] : sources.book->CountByProject()) out.push_back({{project}, static_cast<double>(n)});
  return out;
}

void AddViews(httplib::Server& server, const std::string& prefix, const Sources& sources) {
  server.Get(prefix + "/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(base::metrics::Default().Expose(), "text/plain; version=0.0.4; charset=utf-8");
  });
  auto turns = std::make_shared<PageTurns>();
  server.Get(prefix + "/schedules", [sources, prefix, turns](const httplib::Request& req, httplib::Response& res) {
    const auto query = pageQuery(req);
    if (!query) return ResError(req, res, query.error());
    const auto turn = turns->Take();  // held until the page is written into the reply
    if (!turn.owns_lock()) {
      res.status = 503;
      res.set_content("too many pages asked for at once\n", "text/plain; charset=utf-8");
      return;
    }
    const SchedulePage page = schedules(sources, *query);
    if (page.next) res.set_header("Link", nextLink(prefix, *query, *page.next));
    ResJSON(req, res, 200, page.items);
  });
  server.Get(prefix + "/healthz", [sources](const httplib::Request&, httplib::Response& res) {
    const std::string reason = unhealthy(sources);
    res.status = reason.empty() ? 200 : 503;
    std::string body = reason.empty() ? "ok\n" : reason + "\n";
    if (sources.replica) body += replicaLine(*sources.replica) + "\n";
    res.set_content(body, "text/plain; charset=utf-8");
  });
  server.Get(prefix + "/livez",
             [sources](const httplib::Request&, httplib::Response& res) { probeAnswer(res, notLive(sources)); });
  server.Get(prefix + "/readyz",
             [sources](const httplib::Request&, httplib::Response& res) { probeAnswer(res, notReady(sources)); });
}
}  // namespace kestrune::diag
