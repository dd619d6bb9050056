// The kestrune program's start and stop around servers that misbehave: a stop
// while the broker no longer answers, a stop during start-up, a start-up that
// fails after some of its steps, an etcd that never answers the dial, and an
// MQTT broker that refuses the subscription after a reconnection. Real etcd,
// redis-server, rabbitmq-server, a mosquitto of this binary's own (with access
// control, so that a test can refuse and allow the subscription) and the
// simulated platform.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "tests/e2e/service.h"
#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/local_zone.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/silent_listener.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
using testing::Eventually;
using testing::Occurrences;
using namespace std::chrono_literals;

KESTRUNE_PIN_ZONE("Asia/Shanghai");

// Far enough under the 30 s a service manager waits, yet no measurement: the
// measured time is printed. A stop once took some 20 s with RabbitMQ silent.
constexpr auto kStopBound = 15s;
// A stop during start-up may wait up to 10 s for the step under way.
constexpr auto kStartUpBound = 20s;

Stack& stack() {
  static Stack shared(
      {{"projects", {{{"id", "p1"}, {"name", "一号"}}}}, {"data", {{"p1", {{"flow", {EverySecondFlow("tick")}}}}}}},
      Broker::kRabbit);
  return shared;
}

size_t runsOf(const std::string& flow) { return stack().RunsOf("p1", flow); }

// Waits for a run of `flow` beyond the `before` ones.
bool firesAgain(const std::string& flow, size_t before) {
  return Eventually([&] { return runsOf(flow) > before; }, 30s, kPoll);
}

std::string dynsecPlugin() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/usr/local/lib"}) {
    const std::string path = std::string(dir) + "/mosquitto_dynamic_security.so";
    if (std::filesystem::exists(path)) return path;
  }
  throw std::runtime_error("mosquitto_dynamic_security.so not found");
}

// A mosquitto with access control by user: "svc" (the service's user) may
// subscribe to and publish on scheduleFlow/#, and "admin" changes what svc may
// do. A change to svc's role drops svc's connections, as the broker does; the
// default access does not. Ended by pid with its handle.
class GuardedBroker {
 public:
  static constexpr const char* kUser = "svc";
  static constexpr const char* kPassword = "svc-pass";

  GuardedBroker() : port_(testing::FreePort()) {
    const std::string state = dir_.path() + "/dynsec.json";
    if (testing::RunCommand({"mosquitto_ctrl", "dynsec", "init", state, "admin", "admin-pass"}) != 0) {
      throw std::runtime_error("mosquitto_ctrl dynsec init failed");
    }
    const std::string conf = dir_.WriteFile(
        "mosquitto.conf",
        "listener " + std::to_string(port_) + " 127.0.0.1\nuser root\nallow_anonymous false\nplugin " + dynsecPlugin() +
            "\nplugin_opt_config_file " + state + "\nlog_dest stderr\nlog_type all\npersistence false\n");
    process_ = testing::ChildProcess({"mosquitto", "-c", conf}, dir_.path() + "/mosquitto.log");
    if (!testing::WaitForPort(port_, 10s)) throw std::runtime_error("mosquitto did not start: " + Log());
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"createClient", kUser, "-p", kPassword},
                                               {"createRole", "reader"},
                                               {"addRoleACL", "reader", "subscribePattern", "scheduleFlow/#", "allow"},
                                               {"addRoleACL", "reader", "publishClientSend", "scheduleFlow/#", "allow"},
                                               {"addClientRole", kUser, "reader"}}) {
      if (Control(command) != 0) throw std::runtime_error("mosquitto_ctrl failed: " + command.front());
    }
  }

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  std::string Log() const { return process_.LogTail(64 << 20); }

  // How the service's last connection ended, as the broker logged it:
  // "disconnected." after a goodbye, "closed its connection." without; "" while open.
  std::string ServiceEnds() const {
    const std::string log = Log();
    std::string ending;
    const std::string client = "Client kestrune-life_";
    for (size_t at = log.find(client); at != std::string::npos; at = log.find(client, at + 1)) {
      const size_t id_end = log.find(' ', at + client.size());
      const size_t line_end = log.find('\n', at);
      if (id_end < line_end) ending = log.substr(id_end + 1, line_end - id_end - 1);
    }
    return ending;
  }

  // One dynamic-security command as admin; its exit status.
  int Control(std::vector<std::string> command) const {
    command.insert(command.begin(), {"mosquitto_ctrl", "-u", "admin", "-P", "admin-pass", "-h", "127.0.0.1", "-p",
                                     std::to_string(port_), "dynsec"});
    return testing::RunCommand(command);
  }
  // Lets every user subscribe where no role says otherwise (mosquitto_ctrl's
  // own command for it sends nothing in this version).
  bool AllowSubscriptionsByDefault() const {
    return testing::RunCommand({"mosquitto_pub", "-u", "admin", "-P", "admin-pass", "-h", "127.0.0.1", "-p",
                                std::to_string(port_), "-q", "1", "-t", "$CONTROL/dynamic-security/v1", "-m",
                                R"({"commands":[{"command":"setDefaultACLAccess",)"
                                R"("acls":[{"acltype":"subscribe","allow":true}]}]})"}) == 0;
  }
  bool Publish(const std::string& topic, const std::string& payload) const {
    return testing::RunCommand({"mosquitto_pub", "-u", kUser, "-P", kPassword, "-h", "127.0.0.1", "-p",
                                std::to_string(port_), "-q", "1", "-t", topic, "-m", payload}) == 0;
  }

  // The service's configuration on this broker, as user svc.
  json ServiceConfig() const { return WithMQTT(stack().ServiceConfig(), port_, 5); }

  static json WithMQTT(json config, int port, int connect_timeout) {
    config["App"]["MQ"] = {{"MQType", "MQTT"},
                           {"MQTT",
                            {{"Host", "127.0.0.1"},
                             {"Port", port},
                             {"Username", kUser},
                             {"Password", kPassword},
                             {"KeepAlive", 5},
                             {"ConnectTimeout", connect_timeout},
                             {"ClientIdPrefix", "kestrune-life"}}}};
    return config;
  }

 private:
  testing::TempDir dir_{"kestrune-guarded-mosquitto"};
  int port_;
  testing::ChildProcess process_;
};

// The OS pid of the RabbitMQ node (the Erlang VM the stack's launcher started),
// from its pid file: rabbitmqctl failed to reach a node under load for 30 s.
pid_t rabbitNodePid() {
  pid_t pid = -1;
  Eventually([&] { return (pid = stack().rabbit().NodePid()) > 0; }, 30s);
  return pid;
}

// Holds a server still (SIGSTOP): it keeps its connections and answers
// nothing. Lets it go on at the end of the scope.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) { frozen_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0; }
  ~Frozen() {
    if (frozen_) kill(pid_, SIGCONT);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool frozen() const { return frozen_; }

 private:
  pid_t pid_;
  bool frozen_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(StopTest, WithTheBrokerSilentAStopEndsSoonWithStatusZero) {
  GuardedBroker mosquitto;
  struct Case {
    std::string name;
    json config;
    std::function<pid_t()> broker;
  };
  const Case cases[] = {
      {"mosquitto", mosquitto.ServiceConfig(), [&] { return mosquitto.pid(); }},
      {"RabbitMQ", stack().ServiceConfig(), rabbitNodePid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = runsOf("tick");
    auto service = Service::WithConfig(c.config);
    ASSERT_TRUE(firesAgain("tick", before)) << service->process().LogTail(3000) << mosquitto.Log();
    Frozen frozen(c.broker());
    ASSERT_TRUE(frozen.frozen());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(service->process().Signal(SIGTERM));
    const int status = service->WaitForExit(kStopBound);
    const double took = secondsSince(asked);
    std::cout << "stop with " << c.name << " silent: " << took << " s\n";
    RecordProperty("stop_seconds_" + c.name, std::to_string(took));
    EXPECT_EQ(status, 0) << service->process().LogTail(3000);
    EXPECT_TRUE(service->LogHas("服务退出")) << service->process().LogTail(3000);
  }
}

TEST(StartUpTest, AStopDuringStartUpAbandonsItWithStatusZero) {
  struct Case {
    int connect_timeout;
    std::string said;
  };
  const Case cases[] = {
      // The step under way gives up on its own; the steps done are cleaned up.
      {3, "启动未完成, 放弃启动"},
      // The step under way outlasts the stop's patience.
      {60, "启动在 10 秒内未结束, 不再等待"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connect_timeout);
    // The broker takes the connection and never answers it: the start-up waits
    // in the queue client's connect.
    testing::SilentListener silent;
    auto service =
        Service::WithConfig(GuardedBroker::WithMQTT(stack().ServiceConfig(), silent.port(), c.connect_timeout));
    ASSERT_TRUE(service->WaitForLog("服务启动", 30s)) << service->Log();
    // Stopped only once the start-up is inside that connect, not in a step before it.
    ASSERT_TRUE(silent.AcceptOne(30s)) << service->Log();
    ASSERT_TRUE(service->process().Signal(SIGTERM));
    EXPECT_EQ(service->WaitForExit(kStartUpBound), 0) << service->Log();
    for (const std::string& line : {std::string("接收到信号[terminated]"), c.said, std::string("服务退出")}) {
      EXPECT_TRUE(service->LogHas(line)) << line << "\n" << service->Log();
    }
  }
}

TEST(StartUpTest, AnEtcdDialWithoutATimeoutEnds) {
  testing::SilentListener silent;
  json config = stack().ServiceConfig();
  config["App"]["Etcd"] = {{"Endpoints", json::array({"127.0.0.1:" + std::to_string(silent.port())})}};
  auto service = Service::WithConfig(config);
  EXPECT_EQ(service->WaitForExit(kStartUpBound), 1) << service->Log();
  EXPECT_TRUE(service->LogHas("context deadline exceeded")) << service->Log();
}

TEST(StartUpTest, AStepFailingAfterTheWiringCleansUpTheStepsDone) {
  GuardedBroker mosquitto;
  json config = mosquitto.ServiceConfig();
  config["App"]["CheckOffTag"] = "every blue moon";
  auto service = Service::WithConfig(config);
  EXPECT_EQ(service->WaitForExit(30s), 1) << service->Log();
  const std::string log = service->Log();
  const size_t at = log.find("定时判断数据点在线状态任务 every blue moon 添加失败");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find("tag=__main__"), std::string::npos) << line;
  EXPECT_FALSE(service->LogHas("服务退出"));
  // The queue client was closed, not dropped with the process: it said goodbye.
  EXPECT_TRUE(Eventually([&] { return mosquitto.ServiceEnds() != ""; }, 10s, kPoll)) << mosquitto.Log();
  EXPECT_EQ(mosquitto.ServiceEnds(), "disconnected.") << mosquitto.Log();
}

TEST(BrokerTest, ASubscriptionRefusedAfterAReconnectionIsTriedAgainUntilTheBrokerAllowsIt) {
  GuardedBroker mosquitto;
  const size_t before = runsOf("tick");
  auto service = Service::WithConfig(mosquitto.ServiceConfig());
  ASSERT_TRUE(firesAgain("tick", before)) << service->Log();

  // Taking the right away drops the service's connection; the new one may
  // not subscribe. Every replica would be in the same place at once.
  ASSERT_EQ(mosquitto.Control({"removeRoleACL", "reader", "subscribePattern", "scheduleFlow/#"}), 0);
  ASSERT_TRUE(Eventually([&] { return Occurrences(service->Log(), "connect callback err, ") >= 2; }, 30s, kPoll))
      << service->Log();
  EXPECT_TRUE(service->process().Running()) << service->Log();
  EXPECT_NE(service->Log().find("level=error msg=\"connect callback err, "), std::string::npos) << service->Log();

  // Allowed again without a new connection: only a retry can subscribe now.
  ASSERT_TRUE(mosquitto.AllowSubscriptionsByDefault());
  ASSERT_TRUE(service->WaitForLog("connect callback ok at attempt", 30s)) << service->Log();
  EXPECT_EQ(Occurrences(service->Log(), "MQTT 已经连接"), 2u) << service->Log();

  // Events arrive: a flow announced by one fires.
  ASSERT_TRUE(stack().platform().store().Insert("flow", "p1", EverySecondFlow("later")));
  ASSERT_TRUE(mosquitto.Publish("scheduleFlow/p1/change", ""));
  EXPECT_TRUE(firesAgain("later", 0)) << service->Log();
  EXPECT_TRUE(service->process().Running());
  ASSERT_TRUE(service->process().Signal(SIGTERM));
  EXPECT_EQ(service->WaitForExit(kStopBound), 0) << service->Log();
}
}  // namespace
}  // namespace kestrune::e2e
