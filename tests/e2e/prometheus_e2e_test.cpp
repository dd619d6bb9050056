// What operators watch: a real Prometheus server scrapes the running program
// (a replica, so the replica's gauges are there too) and answers every query
// of the shipped dashboard with at least one series; it loads the shipped
// alert rules as they are.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Eventually;

// The dashboard and the rules are read straight from the source tree, so the test judges the very
// files that ship; the rules path is also handed to the Prometheus process, which opens it itself.
const std::string kSource = KESTRUNE_SOURCE_DIR;

// One project with a flow due every second, so that metrics which depend on runs gain samples
// while Prometheus scrapes.
json seed() {
  return {{"projects", {{{"id", "pm"}, {"name", "监控"}}}}, {"data", {{"pm", {{"flow", {EverySecondFlow("tick")}}}}}}};
}

// A file that cannot be opened reads as empty text; json::parse in the test then throws on it, so
// a wrong path fails instead of passing quietly.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A Prometheus server on a free loopback port that scrapes `target` every
// second, with a configuration and storage of its own; ended by pid.
class PrometheusServer {
 public:
  // Returns only once the server accepts connections on its port, so queries may follow at once;
  // otherwise it throws with the end of the server's log.
  PrometheusServer(const std::string& program, int target, const std::string& rules) : port_(testing::FreePort()) {
    // The placeholders are filled in order: the rules path, then the port to scrape. The spaces
    // inside the strings are YAML nesting and have to stay.
    const std::string config = dir_.WriteFile("prometheus.yml", fmt::format("global:\n"
                                                                            "  scrape_interval: 1s\n"
                                                                            "  evaluation_interval: 1s\n"
                                                                            "rule_files:\n"
                                                                            "  - {}\n"
                                                                            "scrape_configs:\n"
                                                                            "  - job_name: kestrune\n"
                                                                            "    static_configs:\n"
                                                                            "      - targets: ['127.0.0.1:{}']\n",
                                                                            rules, target));
    // Started only after the configuration is written, since the server reads it on starting.
    process_ =
        testing::ChildProcess({program, "--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/data",
                               "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                              dir_.path() + "/prometheus.log");
    if (!testing::WaitForPort(port_, 30s)) throw std::runtime_error("prometheus did not listen: " + process_.LogTail());
  }
  // The answer of /api/v1/query, or null when there was none.
  json Query(const std::string& promql) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    // Passed as Params so that httplib encodes the braces, quotes and brackets of PromQL for the
    // URL.
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!r || r->status != 200) return nullptr;
    // Parsing without exceptions: a malformed body gives a discarded value, which like null is no
    // object, so seriesOf below treats both as no series.
    return json::parse(r->body, nullptr, false);
  }
  json Get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get(path);
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }
  std::string LogTail() const { return process_.LogTail(); }

 private:
  // Declared before process_, so the directory outlives the process object that keeps its data and
  // log there.
  testing::TempDir dir_{"kestrune-prometheus"};
  int port_;
  testing::ChildProcess process_;
};

// Every query of the dashboard, its variables given the values a viewer would
// have: all instances, a one-minute rate window.
std::vector<std::string> dashboardQueries(const json& dashboard) {
  std::vector<std::string> out;
  // Both spellings of each variable, with and without braces.
  const std::regex variables(R"(\$__rate_interval|\$\{__rate_interval\}|\$\{instance\}|\$instance)");
  auto substitute = [&](const std::string& expr) {
    std::string done;
    auto at = expr.cbegin();
    // Copies the text between matches and puts a value in place of each match:
    // `rate(x{instance=~"$instance"}[$__rate_interval])` becomes `rate(x{instance=~".*"}[1m])`.
    // What follows the last match, or the whole text when there is none, is appended after the
    // loop.
    for (std::sregex_iterator m(expr.begin(), expr.end(), variables), end; m != end; ++m) {
      done.append(at, (*m)[0].first);
      done += m->str().find("rate_interval") != std::string::npos ? "1m" : ".*";
      at = (*m)[0].second;
    }
    return done.append(at, expr.cend());
  };
  // A std::function because the lambda calls itself for nested panels; a panel without targets
  // adds nothing.
  std::function<void(const json&)> walk = [&](const json& panels) {
    for (const json& panel : panels) {
      if (panel.contains("panels")) walk(panel["panels"]);  // a row's panels
      for (const json& target : panel.value("targets", json::array())) out.push_back(substitute(target["expr"]));
    }
  };
  walk(dashboard["panels"]);
  // The instance variable's metric, which Grafana asks for its label values.
  const std::regex labelValues(R"(label_values\((\w+),)");
  for (const json& variable : dashboard["templating"]["list"]) {
    std::smatch m;
    // Kept in a named variable because the match holds iterators into it. For example,
    // `label_values(up, instance)` yields the query `up`; a definition of another form is passed
    // over.
    const std::string definition = variable.value("definition", "");
    if (std::regex_search(definition, m, labelValues)) out.push_back(m[1]);
  }
  return out;
}

TEST(PrometheusTest, EveryDashboardQueryFindsItsSeriesAndTheRulesLoad) {
  const std::string program = testing::FindProgram("prometheus");
  if (program.empty()) GTEST_SKIP() << "prometheus is absent (Debian package prometheus; scripts/setup installs it)";
  const json dashboard = json::parse(readFile(kSource + "/deploy/grafana/kestrune.json"));
  const std::vector<std::string> queries = dashboardQueries(dashboard);
  // Guards the loop below, which would pass without checking anything if no queries were
  // extracted.
  ASSERT_GE(queries.size(), 20u);

  Stack stack(seed());
  json config = stack.ServiceConfig();
  const int port = testing::FreePort();
  // The port opened here is the one Prometheus is told to scrape.
  config["App"]["Pprof"] = {{"Enable", true}, {"Prefix", ""}, {"Host", "127.0.0.1"}, {"Port", port}};
  config["App"]["Replicas"] = {{"Enable", true}, {"LeaseSeconds", 3}};
  auto service = Service::WithConfig(config);
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << service->process().LogTail();
  ASSERT_TRUE(Eventually([&] { return service->ActiveReplica(); }, 20s, kPoll)) << service->process().LogTail();

  PrometheusServer prometheus(program, port, kSource + "/deploy/prometheus/kestrune-rules.yml");
  // Turns every failed answer into an empty array, so callers need only look at the size. The
  // comparison in the wait below filters too: with 4 samples it returns no series and polling goes
  // on, with 5 it returns one.
  auto seriesOf = [&](const std::string& promql) {
    const json answer = prometheus.Query(promql);
    return answer.is_object() && answer.value("status", "") == "success" ? answer["data"]["result"] : json::array();
  };
  // Scraped, and the one-minute windows hold a few samples.
  ASSERT_TRUE(
      Eventually([&] { return seriesOf("count_over_time(up{job=\"kestrune\"}[1m]) >= 5").size() == 1; }, 60s, 500ms))
      << prometheus.LogTail();
  // Gathers all failing queries, so one run of the test names every one of them.
  std::vector<std::string> empty;
  for (const std::string& q : queries) {
    if (seriesOf(q).empty()) empty.push_back(q);
  }
  EXPECT_TRUE(empty.empty()) << "queries without a series:\n"
                             << [&] {
                                  // Evaluated only when the expectation fails. It asks Prometheus
                                  // again, so the answer printed may be newer than the one that
                                  // counted as empty.
                                  std::string text;
                                  for (const auto& q : empty)
                                    text += "  " + q + "\n  -> " + prometheus.Query(q).dump() + "\n";
                                  return text;
                                }();

  const json rules = prometheus.Get("/api/v1/rules");
  size_t loaded = 0;
  // Summed over the groups, so moving a rule between them changes nothing, while adding or
  // removing one in the rules file means changing the expected number.
  for (const json& group : rules["data"]["groups"]) loaded += group["rules"].size();
  EXPECT_EQ(loaded, 6u) << rules.dump();
}
}  // namespace
}  // namespace kestrune::e2e
