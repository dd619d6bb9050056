/*
 * Tests that drive the diagnostics listener over real loopback connections, with httplib clients
 * for ordinary requests and raw sockets where a request must stay unfinished or its reply unread.
 * The state behind the pages (scheduler, fake broker, schedule book, replica role, start-up
 * registration, heartbeat) is handed in through ListenerOptions, and several tests change it while
 * the listener runs to see the replies follow. The later tests fill the connections with slow or
 * silent clients to show that limits and deadlines keep the probes answered. What depends on
 * another thread is polled with Eventually, not assumed after a fixed pause.
 */
#include "src/diag/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/base/response_error.h"
#include "src/base/service_metrics.h"
#include "src/diag/raw_client_for_test.h"
#include "src/mq/fake_mq.h"
#include "tests/support/etcd_server.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace kestrune::diag {
namespace {
using nlohmann::json;
using testing::LogCapture;
using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, which is then read back through Port(). The options
// come by value, so the caller's own host and port stay as they were and one ListenerOptions can
// start several listeners.
std::unique_ptr<Listener> startOn(ListenerOptions o) {
  o.host = "127.0.0.1";
  o.port = 0;
  auto l = Listener::Start(std::move(o));
  EXPECT_GT(l->Port(), 0);
  return l;
}

// Only the port number is taken over, so the client does not keep the listener alive. The read
// timeout of 30 seconds bounds how long a request that gets no answer can hold up a test.
httplib::Client clientOf(const Listener& l) {
  httplib::Client c("127.0.0.1", l.Port());
  c.set_read_timeout(30, 0);
  return c;
}

const json kNotFound = {
    {"code", 100030003}, {"message", "未找到请求路由"}, {"field", ""}, {"detail", "未找到请求路由"}};

TEST(ListenerTest, AnswersEveryUnroutedPathAndMethodWithTheNotFoundReply) {
  LogCapture log;
  ListenerOptions o;
  o.prefix = "/debug";
  auto l = startOn(o);
  auto c = clientOf(*l);
  struct Case {
    std::string method, path;
  };
  // Near misses as well as plain unknown paths: /pprof/ lacks the prefix, /debug/pprofx only
  // begins like a route, and the POST, DELETE and PUT cases use paths under the prefix with a
  // method that has no route there.
  for (const Case& k : {Case{"GET", "/nowhere"}, Case{"GET", "/pprof/"}, Case{"POST", "/debug/pprof/cmdline"},
                        Case{"DELETE", "/debug/metrics"}, Case{"PUT", "/debug/pprof/"}, Case{"GET", "/debug/pprofx"}}) {
    SCOPED_TRACE(k.method + " " + k.path);
    auto r = k.method == "GET"      ? c.Get(k.path.c_str())
             : k.method == "POST"   ? c.Post(k.path.c_str(), "x", "text/plain")
             : k.method == "DELETE" ? c.Delete(k.path.c_str())
                                    : c.Put(k.path.c_str(), "x", "text/plain");
    // Without a reply the result holds no response to dereference, so the test has to end here.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(json::parse(r->body), kNotFound);
    // Comparing parsed JSON ignores the order of members. Finding the quoted name at index 1,
    // right after the opening brace, shows that code is written first.
    EXPECT_EQ(r->body.find("\"code\""), 1u) << "members in order: " << r->body;
  }
  // One occurrence for each of the six cases. The reply itself carries the text twice, as message
  // and as detail, so the log must not simply repeat the body.
  EXPECT_EQ(testing::Occurrences(log.Text(), "未找到请求路由"), 6u);
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("href=\"/debug/pprof/profile?seconds=30\""), std::string::npos) << index->body;
  // The line names the configured port, which is 0 here, and not the one the system chose.
  EXPECT_TRUE(log.Contains(base::Sprintf("Pprof HTTP server is running at 127.0.0.1:0.")));
}

TEST(ListenerTest, RecoversFromAFaultOfTheNotFoundPath) {
  LogCapture log;
  ListenerOptions o;
  // The handler for unrouted paths throws, so the fault arises where the listener would otherwise
  // write its fallback reply.
  o.noRoute = [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("boom"); };
  auto l = startOn(o);
  auto c = clientOf(*l);
  for (int i = 0; i < 2; ++i) {  // and goes on serving
    auto r = c.Get("/anything");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(json::parse(r->body),
              (json{{"code", 500}, {"message", "服务器发生错误"}, {"field", ""}, {"detail", "服务器发生错误"}}));
  }
  const std::string text = log.Text();
  EXPECT_EQ(testing::Occurrences(text, "[panic]: boom"), 2u) << text;
  EXPECT_NE(text.find("stack="), std::string::npos) << text;
  EXPECT_NE(text.find(" (0x"), std::string::npos) << "one entry per frame: " << text;
  // At least one line for each of the two requests; unlike the panic entry, the exact number is
  // left open.
  EXPECT_GE(testing::Occurrences(text, "服务器发生错误"), 2u);
}

TEST(ListenerTest, ResJSONEscapesAndNamesTheProjectOnGetOnly) {
  LogCapture log;
  ListenerOptions o;
  o.noRoute = [](const httplib::Request& req, httplib::Response& res) {
    ResJSON(req, res, 200, {{"p", "__project_id__"}, {"html", "<a>&"}, {"q", "it\\u0027s"}});
  };
  auto l = startOn(o);
  auto c = clientOf(*l);
  struct Case {
    std::string method, header, query, want;
  };
  // The six characters u+0027 read back as an apostrophe, even after an escaped backslash.
  const std::string kept = R"({"p":"__project_id__","html":"\u003ca\u003e\u0026","q":"it\'s"})";
  // The header wins over the query parameter, and with neither the project is "default". The POST
  // carries the header too and still keeps the placeholder, so the method decides and not a
  // missing project.
  for (const Case& k : {
           Case{"GET", "p1", "", R"({"p":"p1","html":"\u003ca\u003e\u0026","q":"it\'s"})"},
           Case{"GET", "", "p2", R"({"p":"p2","html":"\u003ca\u003e\u0026","q":"it\'s"})"},
           Case{"GET", "p1", "p2", R"({"p":"p1","html":"\u003ca\u003e\u0026","q":"it\'s"})"},
           Case{"GET", "", "", R"({"p":"default","html":"\u003ca\u003e\u0026","q":"it\'s"})"},
           Case{"POST", "p1", "", kept},
       }) {
    SCOPED_TRACE(k.method + " header=" + k.header + " query=" + k.query);
    httplib::Headers headers;
    if (!k.header.empty()) headers.emplace("x-request-project", k.header);
    const std::string path = k.query.empty() ? "/r" : "/r?x-request-project=" + k.query;
    auto r = k.method == "GET" ? c.Get(path.c_str(), headers) : c.Post(path.c_str(), headers, "", "text/plain");
    ASSERT_TRUE(r);
    // Compared as text and not as parsed JSON, because parsing would hide the very escapes under
    // test.
    EXPECT_EQ(r->body, k.want);
  }
}

TEST(ListenerTest, ResErrorTakesTheRecordOrTheServerError) {
  LogCapture log;
  struct Case {
    Error err;
    int status;
    json body;
    std::string logged;
  };
  // HTTP status and body code are separate values: the wrapped error answers 503 with code 7. Its
  // message is the text meant for the caller, while detail keeps the cause, "disk full". An Error
  // without a response record falls back to 500 for both.
  const Case cases[] = {
      {base::New400Response(100050041, "加密字符串错误！"),
       400,
       {{"code", 100050041}, {"message", "加密字符串错误！"}, {"field", ""}, {"detail", "加密字符串错误！"}},
       "加密字符串错误！"},
      {base::WrapResponseWithField(Error::New("disk full"), 503, "name", 7, nullptr, "保存失败"),
       503,
       {{"code", 7}, {"message", "保存失败"}, {"field", "name"}, {"detail", "disk full"}},
       "stack="},
      {Error(),
       500,
       {{"code", 500}, {"message", "服务器发生错误"}, {"field", ""}, {"detail", "服务器发生错误"}},
       "服务器发生错误"},
  };
  for (const Case& k : cases) {
    // The handler is fixed when a listener starts, so each case needs a listener of its own. The
    // log capture is shared and keeps the lines of earlier cases.
    ListenerOptions o;
    o.noRoute = [err = k.err](const httplib::Request& req, httplib::Response& res) { ResError(req, res, err); };
    auto l = startOn(o);
    auto r = clientOf(*l).Get("/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(json::parse(r->body), k.body);
    EXPECT_TRUE(log.Contains(k.logged)) << log.Text();
  }
}

TEST(ListenerTest, StopGivesUpOnALongProfileAtTheDeadline) {
#ifndef KESTRUNE_HAVE_PROFILER
  GTEST_SKIP() << "this build has no CPU profiler (the sanitizer builds leave it out)";
#endif
  LogCapture log;
  ListenerOptions o;
  // Far shorter than the 3 second profile below, so Stop has to run into the deadline: it gives up
  // after about half a second while the recording still has seconds to go.
  o.stopDeadline = std::chrono::milliseconds(500);
  auto l = startOn(o);
  // The port is copied into the thread, so the thread never touches the listener that the main
  // thread is stopping.
  std::thread profile([port = l->Port()] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    // Until it gets the profiler: the poll below may hold it for a moment.
    auto r = c.Get("/pprof/profile?seconds=3");
    while (r && r->status == 409) r = c.Get("/pprof/profile?seconds=3");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << r->body;
  });
  // The profile is running once another is refused (seconds=0 asks without recording).
  ASSERT_TRUE(testing::Eventually([&] {
    // The profile route tries its lock before it looks at seconds. While a recording runs the
    // answer is 409; with the lock free, seconds=0 gives 400 and the poll goes on.
    auto r = clientOf(*l).Get("/pprof/profile?seconds=0");
    return r && r->status == 409;
  }));
  l->Stop();
  EXPECT_TRUE(log.Contains("Pprof HTTP server is close err context deadline exceeded.")) << log.Text();
  profile.join();  // the profile still ends and is answered
}

TEST(ListenerTest, ATakenPortIsLoggedAndTheServiceGoesOn) {
  LogCapture log;
  ListenerOptions o;
  o.host = "127.0.0.1";
  // startOn works on a copy, so o.port has to be set from the running listener before the second
  // start.
  auto first = startOn(o);
  o.port = first->Port();
  // Started directly, since startOn would put port 0 back and find a free port. A failed bind
  // still returns a listener object, whose Port() is 0.
  auto second = Listener::Start(o);
  EXPECT_EQ(second->Port(), 0);
  EXPECT_TRUE(log.Contains("Pprof HTTP server err listen tcp 127.0.0.1:" + std::to_string(o.port))) << log.Text();
  // Stop must also return for a listener that never got its port, and must leave the first one
  // serving, which the next request checks.
  second->Stop();
  EXPECT_EQ(clientOf(*first).Get("/pprof/cmdline")->status, 200);
}

TEST(ListenerTest, HealthAndSchedulesReadTheirSources) {
  // The runner calls the job in place, on the thread that hands it over.
  auto cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); });
  auto mq = std::make_shared<mq::FakeMQ>();
  auto book = std::make_shared<flow::ScheduleBook>();
  for (const char* project : {"p1", "p2"}) {
    auto entry = std::make_shared<flow::ScheduleEntry>();
    entry->project_id = project;
    entry->id = std::string("f-") + project;
    entry->name = "巡检";
    entry->cron.cron = "0 0 8 * * ?";
    // The id returned by AddFunc ties the scheduler's entry to the book's entry. The job is empty
    // because only the listing matters here.
    book->Add(*cron->AddFunc(entry->cron.cron, [] {}), entry);
  }
  ListenerOptions o;
  // By position: scheduler, broker, schedule book, leadership, start-up registration and run loop
  // heartbeat. A null pointer leaves that source out.
  o.sources = {cron, mq, book, nullptr, nullptr, nullptr};
  auto l = startOn(o);
  auto c = clientOf(*l);
  struct Step {
    std::function<void()> change;
    int status;
    std::string body;
  };
  // The steps build on each other: nothing started, then the scheduler running, then the broker
  // lost with the scheduler still running. One listener serves all three, so the state must be
  // read at each request.
  for (const Step& k : {Step{[] {}, 503, "scheduler not running\n"}, Step{[&] { cron->Start(); }, 200, "ok\n"},
                        Step{[&] { mq->connected = false; }, 503, "broker not connected\n"}}) {
    k.change();
    auto r = c.Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
  }
  auto r = c.Get("/schedules?project=p2");
  ASSERT_TRUE(r);
  const json items = json::parse(r->body);
  ASSERT_EQ(items.size(), 1u) << r->body;
  const json& item = items[0];
  EXPECT_EQ(item["project"], "p2");
  EXPECT_EQ(item["flowId"], "f-p2");
  EXPECT_EQ(item["flowName"], "巡检");
  EXPECT_EQ(item["expression"], "0 0 8 * * ?");
  EXPECT_FALSE(item["description"].get<std::string>().empty());
  EXPECT_TRUE(item["next"].is_string());
  EXPECT_TRUE(item["last"].is_null()) << "before the first firing";
  EXPECT_TRUE(item["lastOutcome"].is_null());
  EXPECT_EQ(item["lastCaughtUp"], false);
  EXPECT_EQ(json::parse(c.Get("/schedules")->body).size(), 2u);
  const std::string metrics = c.Get("/metrics")->body;
  // The leading newline ties the match to the start of a line, so the name cannot be found inside
  // a comment line of the metrics text.
  EXPECT_NE(metrics.find("\nkestrune_schedule_entries{project=\"p1\"} 1\n"), std::string::npos) << metrics;
  cron->Stop();
}

// The probes an orchestrator asks, under the listener's prefix: /livez follows
// the loops alone (a broker or a platform away must not get a healthy process
// restarted); /readyz names everything that keeps the service from its work.
TEST(ListenerTest, LivenessFollowsTheLoopsAndReadinessNamesWhatIsMissing) {
  auto cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); });
  cron->Start();
  // The loop runs on its own thread. Without this wait the first case could ask /livez before the
  // loop has gone round once.
  ASSERT_TRUE(testing::Eventually([&] { return cron->LoopHeartbeat().Last().has_value(); }, 10s));
  auto up = std::make_shared<mq::FakeMQ>();
  auto down = std::make_shared<mq::FakeMQ>();
  down->connected = false;
  auto registered = std::make_shared<flow::StartupRegistration>();
  // Begin names the projects to expect and Ended ticks one off. Here none is left, while halfway
  // below keeps p2 open and so reports 1 of 2 pending.
  registered->Begin({"p1"});
  registered->Ended("p1");
  auto halfway = std::make_shared<flow::StartupRegistration>();
  halfway->Begin({"p1", "p2"});
  halfway->Ended("p1");
  auto notBegun = std::make_shared<flow::StartupRegistration>();
  base::Heartbeat fresh, stale, never;
  fresh.Beat();
  // The body is matched against 60.0 to 69.9 seconds, which leaves almost ten seconds for the
  // cases before it to run.
  stale.Beat(base::Heartbeat::Clock::now() - 60s);
  // Never started: it has not yet seen who holds the key.
  auto unsure = std::make_shared<replica::Leadership>(nullptr, replica::Options{.key = "/k", .identity = "me"});
  // An empty weak pointer reads the same as one whose scheduler has been destroyed.
  std::weak_ptr<cron::Scheduler> ended;

  struct Case {
    std::string name;
    Sources sources;
    int live;
    std::string liveBody;  // a regular expression of the whole body
    int ready;
    std::string readyBody;
  };
  // The two probes are judged apart. A stuck run loop fails /livez but not /readyz, and a lost
  // broker does the reverse. With several things missing, /readyz writes one line for each, in the
  // order registration, broker, replica role.
  const Case cases[] = {
      {"all well", {cron, up, nullptr, nullptr, registered, &fresh}, 200, "ok\n", 200, "ok\n"},
      {"broker away", {cron, down, nullptr, nullptr, registered, &fresh}, 200, "ok\n", 503, "broker disconnected\n"},
      {"registration under way",
       {cron, up, nullptr, nullptr, halfway, &fresh},
       200,
       "ok\n",
       503,
       "start-up registration: 1 of 2 projects pending\n"},
      {"nothing ready yet",
       {cron, down, nullptr, unsure, notBegun, &fresh},
       200,
       "ok\n",
       503,
       "start-up registration not begun\nbroker disconnected\nreplica role unknown\n"},
      {"run loop stuck",
       {cron, up, nullptr, nullptr, registered, &stale},
       503,
       "run loop last went round 6[0-9]\\.[0-9] s ago\n",
       200,
       "ok\n"},
      {"run loop never went round",
       {cron, up, nullptr, nullptr, registered, &never},
       503,
       "run loop not started\n",
       200,
       "ok\n"},
      {"scheduler gone",
       {ended, up, nullptr, nullptr, registered, &fresh},
       503,
       "scheduler loop ended\n",
       503,
       "scheduler not running\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ListenerOptions o;
    o.prefix = "/d";
    o.sources = k.sources;
    auto l = startOn(o);
    auto c = clientOf(*l);
    auto live = c.Get("/d/livez");
    auto ready = c.Get("/d/readyz");
    ASSERT_TRUE(live && ready);
    EXPECT_EQ(live->status, k.live);
    EXPECT_THAT(live->body, ::testing::MatchesRegex(k.liveBody));
    EXPECT_EQ(ready->status, k.ready);
    EXPECT_THAT(ready->body, ::testing::MatchesRegex(k.readyBody));
  }
  cron->Stop();
}

TEST(ListenerTest, TheBrokerGaugeFollowsTheConnection) {
  auto mq = std::make_shared<mq::FakeMQ>();
  ListenerOptions o;
  o.sources.mq = mq;
  auto l = startOn(o);
  auto c = clientOf(*l);
  // One listener sees both states, so the gauge must be read from the broker at each scrape and
  // not remembered from the start.
  for (const bool connected : {true, false}) {
    mq->connected = connected;
    const std::string metrics = c.Get("/metrics")->body;
    const std::string want = std::string("\nkestrune_broker_connected ") + (connected ? "1" : "0") + "\n";
    EXPECT_NE(metrics.find(want), std::string::npos) << want << metrics;
  }
}

TEST(ListenerTest, HealthAndMetricsSayTheReplicasRole) {
  // Declared first, so it is destroyed last and outlives the replicas that hold clients to it.
  testing::EtcdServer etcd;
  // Every replica campaigns for the same key under a name of its own, so one of them holds it and
  // the other stands by.
  auto replica = [&](const std::string& name) {
    etcd::Config cfg;
    cfg.Endpoints = {etcd.Endpoint()};
    cfg.DialTimeout = 5;
    auto client = etcd::NewConn(cfg, base::ProcessExecutor());
    EXPECT_TRUE(client) << client.error().Text();
    auto l = std::make_shared<replica::Leadership>(*client, replica::Options{.key = "/diag/leader", .identity = name});
    l->Start();
    return l;
  };
  auto active = replica("replica-a");
  // The first replica must hold the key before the second one starts, or either could win and the
  // expected texts would not fit.
  ASSERT_TRUE(testing::Eventually([&] { return active->Read().role == replica::Role::kActive; }, 10s));
  auto standby = replica("replica-b");
  // Until it has seen the holder, a standby cannot name the active replica in its health text.
  ASSERT_TRUE(testing::Eventually([&] { return standby->Read().holder == "replica-a"; }, 10s));

  auto cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); });
  cron->Start();
  auto mq = std::make_shared<mq::FakeMQ>();
  // The texts may come from /healthz or /metrics; the loop below joins both bodies and searches
  // them together. Either role has to answer 200 on both probes, since standing by is a normal
  // state.
  const std::pair<std::shared_ptr<replica::Leadership>, std::vector<std::string>> views[] = {
      {active, {"ok\nreplica active since ", ", lease ", ", may fire ", "kestrune_replica_active 1\n"}},
      {standby, {"ok\nreplica standby since ", ", active replica replica-a\n", "kestrune_replica_active 0\n"}},
  };
  for (const auto& [leadership, texts] : views) {
    ListenerOptions o;
    o.sources = {cron, mq, nullptr, leadership, nullptr, nullptr};
    auto l = startOn(o);
    auto c = clientOf(*l);
    auto health = c.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto ready = c.Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200) << "either role is known: " << ready->body;
    const std::string seen = health->body + c.Get("/metrics")->body;
    for (const auto& text : texts) EXPECT_NE(seen.find(text), std::string::npos) << text << "\n" << seen;
    EXPECT_NE(seen.find("kestrune_replica_since_seconds "), std::string::npos);
    EXPECT_NE(seen.find("kestrune_replica_lease_seconds_left "), std::string::npos);
  }
  cron->Stop();
}

// Sends `head`, then `piece` again and again until the server stops taking
// bytes or `most` went; returns how many bytes of pieces went.
size_t sendUntilRefused(RawClient& c, const std::string& head, const std::string& piece, size_t most) {
  // Counts whole pieces that Send accepted. That includes bytes still lying in socket buffers, so
  // the result can be well above what the server read.
  size_t sent = 0;
  if (!c.Send(head)) return 0;
  while (sent < most && c.Send(piece)) sent += piece.size();
  return sent;
}

TEST(ListenerTest, ALongBodyOrHeadIsRefusedWithoutBeingRead) {
  LogCapture log;
  ListenerOptions o;
  o.prefix = "/d";
  auto l = startOn(o);
  // Twice the bound below, so a server that reads on without end fails the check instead of
  // passing because the client ran out of data.
  constexpr size_t kMost = 64 << 20;
  // What the socket buffers of loopback take in besides what the server reads.
  constexpr size_t kBound = 32 << 20;
  // One chunk in HTTP framing: 64 KiB is 65536 bytes, so the size line reads 10000 in hexadecimal,
  // followed by the data and its closing line break.
  const std::string chunk = base::Sprintf("%x\r\n%s\r\n", 64 << 10, std::string(64 << 10, 'x'));
  struct Case {
    std::string what, head, piece, status;
  };
  // A body that is too long gives 413, whether it is declared (1073741824 bytes is 1 GiB) or
  // arrives in chunks, and whether or not the path has a route. The last case never sends the
  // blank line that ends the head, so there the answer is 400.
  const Case cases[] = {
      {"chunked body to any path", "POST /anywhere HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       "HTTP/1.1 413 "},
      {"chunked body to the symbol lookup",
       "POST /d/pprof/symbol HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, "HTTP/1.1 413 "},
      {"declared length", "PUT /d/metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n",
       std::string(64 << 10, 'x'), "HTTP/1.1 413 "},
      {"endless head", "GET /d/healthz HTTP/1.1\r\nHost: t\r\n", "X-Pad: " + std::string(1000, 'x') + "\r\n",
       "HTTP/1.1 400 "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient c(l->Port());
    ASSERT_TRUE(c.Connected());
    const size_t sent = sendUntilRefused(c, k.head, k.piece, kMost);
    EXPECT_LT(sent, kBound) << "the server went on reading";
    EXPECT_EQ(c.StatusLine().substr(0, k.status.size()), k.status);
  }
  // Without a length or chunks a request has no body: not waited for.
  RawClient bodiless(l->Port());
  ASSERT_TRUE(bodiless.Send("POST /anywhere HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(bodiless.StatusLine(), "HTTP/1.1 404 Not Found");
  // A body within the limit still reaches its route.
  auto symbols = clientOf(*l).Post("/d/pprof/symbol", std::string(2000, '+'), "text/plain");
  ASSERT_TRUE(symbols);
  // The symbol route turns plus signs into spaces, so 2000 of them name no address and the answer
  // is an empty 200.
  EXPECT_EQ(symbols->status, 200);
  // One byte over the limit is enough, and the size is judged before the path: an unrouted path
  // would otherwise give 404.
  auto refused = clientOf(*l).Post("/anywhere", std::string(kBodyBytes + 1, 'x'), "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(json::parse(refused->body)["code"], 413) << refused->body;
}

TEST(ListenerTest, HealthAnswersWhileSlowClientsHoldConnections) {
  LogCapture log;
  struct Case {
    size_t slow, connections;
  };
  // The first case keeps the default number of connections. In the second, 16 slow clients compete
  // for 4, so the probe can get in only if the server makes room.
  for (const Case k : {Case{16, ServerLimits{}.connections}, Case{16, 4}}) {
    SCOPED_TRACE(base::Sprintf("%d slow clients, at most %d connections", k.slow, k.connections));
    ListenerOptions o;
    o.limits.connections = k.connections;
    auto l = startOn(o);
    // Each sends half a request and then a header line every half second, for as long as it is let.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (size_t i = 0; i < k.slow; ++i) {
      slow.push_back(std::make_unique<RawClient>(l->Port()));
      // The blank line that ends a request head is missing, so the server has to keep waiting for
      // the rest.
      ASSERT_TRUE(slow.back()->Send("GET /healthz HTTP/1.1\r\nHost: t\r\n"));
    }
    std::vector<bool> hung_up(k.slow, false);
    std::atomic<bool> stop{false};
    // Guards slow and hung_up between the trickling thread and the check below. vector of bool
    // packs its elements into shared words, so even writes to different indexes need the lock.
    std::mutex mu;
    std::thread trickle([&] {
      // 120 lines at half a second each bound the thread to about a minute, longer than the 30
      // seconds the check below may take.
      for (int line = 0; !stop && line < 120; ++line) {
        std::this_thread::sleep_for(500ms);
        std::lock_guard lock(mu);
        for (size_t i = 0; i < k.slow; ++i) {
          // Once a send has failed, the client is counted as cut off and left alone. A send can
          // still succeed just after the peer has closed, so the hang-up may show only at a later
          // line.
          if (!hung_up[i]) hung_up[i] = !slow[i]->Send(base::Sprintf("X-Line-%d: %d\r\n", line, line));
        }
      }
    });
    httplib::Client probe("127.0.0.1", l->Port());
    probe.set_connection_timeout(10, 0);
    probe.set_read_timeout(10, 0);
    auto r = probe.Get("/healthz");
    EXPECT_TRUE(r) << "no answer: " << httplib::to_string(r.error());
    // This listener has no sources, so the text says that the scheduler is not running. Here it
    // counts only that an answer came while the others held on.
    if (r) {
      EXPECT_EQ(r->body, "scheduler not running\n");
    }
    // The server ends each slow client's request, at its deadline or to make room.
    EXPECT_TRUE(testing::Eventually(
        [&] {
          std::lock_guard lock(mu);
          return std::all_of(hung_up.begin(), hung_up.end(), [](bool b) { return b; });
        },
        30s));
    stop = true;
    trickle.join();
  }
}

// Waits until bytes of the reply reached `c` and no more come: the server
// can write no further until the client reads.
bool stalled(RawClient& c) {
  return testing::Eventually(
      [&] {
        const size_t before = c.Unread();
        std::this_thread::sleep_for(200ms);
        // Two equal readings 200 ms apart mean that the flow has stopped. Zero does not count, as
        // the reply may simply not have begun.
        return before > 0 && c.Unread() == before;
      },
      30s);
}

// Clients that ask for a page larger than what the socket buffers take, and
// then never read, wait for their client as much as one that trickles its
// request: with every connection held by them, a probe cuts the oldest and is
// answered; and a reply not written within the response deadline ends its
// connection.
TEST(ListenerTest, ProbesAnswerWhileClientsDoNotReadALargePage) {
  LogCapture log;
  auto cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); });
  auto book = std::make_shared<flow::ScheduleBook>();
  const std::string name(1000, 'n');  // some 6 MB a page
  for (int i = 0; i < kMaxPage; ++i) {
    auto entry = std::make_shared<flow::ScheduleEntry>();
    entry->project_id = "p1";
    entry->id = base::Sprintf("f%d", i);
    entry->name = name;
    // Seconds come first: 03:00:00 on 1 January. The entries fill the page without firing during a
    // normal run.
    entry->cron.cron = "0 0 3 1 1 ?";
    book->Add(*cron->AddFunc(entry->cron.cron, [] {}), entry);
  }
  cron->Start();
  ASSERT_TRUE(testing::Eventually([&] { return cron->LoopHeartbeat().Last().has_value(); }, 10s));
  auto mq = std::make_shared<mq::FakeMQ>();
  const std::string ask = base::Sprintf("GET /schedules?limit=%d HTTP/1.1\r\nHost: t\r\n\r\n", kMaxPage);

  ListenerOptions o;
  o.sources = {cron, mq, book, nullptr, nullptr, nullptr};
  o.limits.connections = 4;
  auto l = startOn(o);
  std::vector<std::unique_ptr<RawClient>> readers;
  // Returns only when the reply is stuck half written, so the connection is surely held. Clients
  // are appended in the order they connect, which the index of the oldest below relies on.
  auto addReader = [&] {
    readers.push_back(std::make_unique<RawClient>(l->Port()));
    return readers.back()->Send(ask) && stalled(*readers.back());
  };
  for (size_t i = 0; i < o.limits.connections; ++i) ASSERT_TRUE(addReader());
  // With all 4 connections taken, each probe costs the oldest reader its place: readers[0] for
  // /livez, then readers[1] and readers[2]. The reader added at the end of each round fills the
  // connections again.
  for (size_t oldest = 0; const char* path : {"/livez", "/readyz", "/healthz"}) {
    SCOPED_TRACE(path);
    httplib::Client probe("127.0.0.1", l->Port());
    probe.set_read_timeout(5, 0);
    auto r = probe.Get(path);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(readers[oldest++]->HungUp(5s)) << "the oldest was not cut";
    ASSERT_TRUE(addReader());  // every connection is held again
  }

  readers.clear();
  // The other limits are back at their defaults and there is a single client, so the hang-up must
  // come from the response deadline and not from a need for room.
  o.limits = ServerLimits{.responseDeadline = 500ms};
  l = startOn(o);
  RawClient late(l->Port());
  ASSERT_TRUE(late.Send(ask));
  EXPECT_TRUE(late.HungUp(30s));
  cron->Stop();
}

// The address in a reply's Link header, "" without one.
std::string nextPage(const httplib::Result& r) {
  const std::string link = r->get_header_value("Link");
  if (link.empty()) return "";
  EXPECT_NE(link.find(">; rel=\"next\""), std::string::npos) << link;
  // Takes the address between the angle brackets: with the closing one at index 7, the six
  // characters from index 1.
  return link.substr(1, link.find('>') - 1);
}

TEST(ListenerTest, SchedulesComeInPagesInTheOrderOfRegistration) {
  LogCapture log;
  auto cron = std::make_shared<cron::Scheduler>([](std::function<void()> job) { job(); });
  auto book = std::make_shared<flow::ScheduleBook>();
  std::vector<int64_t> ids;
  // One entry more than a default page holds, so the unlimited listing splits into a full page and
  // a page of one. Flow numbers start at 1, so ids[i] belongs to flow i + 1, and even numbers go
  // to p2.
  for (int i = 1; i <= kDefaultPage + 1; ++i) {
    auto entry = std::make_shared<flow::ScheduleEntry>();
    entry->project_id = i % 2 == 0 ? "p2" : "p1";
    entry->id = base::Sprintf("f%d", i);
    entry->cron.cron = "0 0 8 * * ?";
    ids.push_back(*cron->AddFunc(entry->cron.cron, [] {}));
    book->Add(ids.back(), entry);
  }
  ListenerOptions o;
  o.prefix = "/d";
  o.sources = {cron, {}, book, nullptr, nullptr, nullptr};
  auto l = startOn(o);
  auto c = clientOf(*l);
  // Reads pages from `first` on, following the Link header; the flow ids of each page.
  auto pages = [&](const std::string& first) {
    std::vector<std::vector<std::string>> out;
    // Ten pages are enough for the checks and stop a Link header that leads round in a circle.
    for (std::string page = first; !page.empty() && out.size() < 10;) {
      auto r = c.Get(page.c_str());
      if (!r || r->status != 200) {
        // ASSERT macros return without a value and so cannot be used in a lambda that returns the
        // pages.
        ADD_FAILURE() << page << ": " << (r ? r->body : httplib::to_string(r.error()));
        break;
      }
      out.emplace_back();
      for (const auto& item : json::parse(r->body)) out.back().push_back(item["flowId"]);
      page = nextPage(r);
    }
    return out;
  };
  using Pages = std::vector<std::vector<std::string>>;
  const Pages three = pages("/d/schedules?limit=3");
  ASSERT_GE(three.size(), 2u);
  EXPECT_EQ(three[0], (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(three[1], (std::vector<std::string>{"f4", "f5", "f6"}));
  // ids[498] belongs to f499, so the page starts at f500 and ends with f501, the last entry.
  EXPECT_EQ(pages(base::Sprintf("/d/schedules?limit=3&after=%d", ids[498])), (Pages{{"f500", "f501"}}))
      << "after the entry of that id, to the end without a further link";
  // ids[494] belongs to f495, an entry of p1. The position still holds when the filter shows only
  // p2: f496 and f498 fill the first page, f500 the second.
  EXPECT_EQ(pages("/d/schedules?project=p2&limit=2&after=" + std::to_string(ids[494])),
            (Pages{{"f496", "f498"}, {"f500"}}));
  const Pages whole = pages("/d/schedules");
  ASSERT_EQ(whole.size(), 2u) << "a default page, then the rest";
  EXPECT_EQ(whole[0].size(), static_cast<size_t>(kDefaultPage));
  EXPECT_EQ(whole[0].front(), "f1");
  EXPECT_EQ(whole[1], (std::vector<std::string>{base::Sprintf("f%d", kDefaultPage + 1)}));
  // An empty after is refused and not taken as absent, and the reply names after although the
  // limit beside it is valid.
  for (const char* bad : {"limit=0", "limit=5001", "limit=x", "after=-1", "after=1e3", "limit=2&after="}) {
    SCOPED_TRACE(bad);
    auto r = c.Get((std::string("/d/schedules?") + bad).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body)["field"], std::string(bad).find("after") != std::string::npos ? "after" : "limit");
  }
}

TEST(ListenerTest, LoopbackHosts) {
  // The whole 127 block counts, not just its first address. The wildcard addresses below do not,
  // because a socket bound to them listens on every interface.
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) EXPECT_TRUE(IsLoopback(host)) << host;
  for (const char* host : {"", "0.0.0.0", "10.0.0.1", "::", "example.org"}) EXPECT_FALSE(IsLoopback(host)) << host;
}
}  // namespace
}  // namespace kestrune::diag
