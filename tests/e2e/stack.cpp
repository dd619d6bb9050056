/*
 * Brings up the servers a test needs and builds the service configuration that points at them. The
 * constructor starts either mosquitto or RabbitMQ, and the pointer it sets later decides which
 * settings the service gets and how Publish sends. Runs are counted from the simulated platform's
 * record, while subscriptions are counted from mosquitto's log.
 */
#include "tests/e2e/stack.h"

#include <unistd.h>

#include <cstdlib>

#include "src/base/executor.h"
#include "src/mq/mq.h"
#include "src/mq/topic.h"
#include "tests/support/log_capture.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
constexpr const char* kAK = "e2e-ak";
constexpr const char* kSK = "e2e-sk";
// mosquitto's default log kinds, and its subscriptions.
const char* const kBrokerLog =
    "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n";
constexpr const char* kRabbitNames = "kestrune.e2e.scheduleFlow";  // the queue and the exchange

// Shared by the service's configuration and the test's publisher, so both use the same exchange.
config::RabbitMQSection rabbitSection(int port) {
  config::RabbitMQSection s;
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Username = "guest";
  s.Password = "guest";
  s.Exchange = kRabbitNames;
  s.Queue = kRabbitNames;
  return s;
}
}  // namespace

nlohmann::json EverySecondFlow(const std::string& id) {
  return {{"id", id},
          {"name", id},
          {"type", "计划事件"},
          {"status", "published"},
          {"settings", {{"cronExpression", "* * * * * ?"}, {"cronInterval", "每1秒"}}},
          {"publishFlow", json::parse(R"([{"id": "start", "type": "schedule"}])")}};
}

namespace {
// Adds the key pair that ServiceConfig hands to the service, keeping the credentials the caller
// passed.
platformsim::PlatformOptions withCredentials(platformsim::PlatformOptions options) {
  options.credentials.push_back({kAK, kSK});
  return options;
}
}  // namespace

Stack::Stack(const nlohmann::json& seed, Broker broker, platformsim::PlatformOptions platform)
    : platform_({.seed = seed, .platform = withCredentials(std::move(platform))}) {
  if (broker == Broker::kRabbit) {
    rabbit_ = std::make_unique<testing::RabbitMQServer>();
  } else {
    mosquitto_ =
        std::make_unique<testing::MosquittoServer>(testing::MosquittoServer::Options{.extra_config = kBrokerLog});
  }
}

json Stack::mqSection() const {
  if (rabbit_) {
    const auto s = rabbitSection(rabbit_->port());
    return {{"MQType", "rabbit"},
            {"RabbitMQ",
             {{"Host", s.Host},
              {"Port", s.Port},
              {"Username", s.Username},
              {"Password", s.Password},
              {"Exchange", s.Exchange},
              {"Queue", s.Queue}}}};
  }
  return {{"MQType", "MQTT"},
          {"MQTT",
           {{"Host", "127.0.0.1"},
            {"Port", mosquitto_->port()},
            {"KeepAlive", 5},
            {"ConnectTimeout", 5},
            {"ClientIdPrefix", "kestrune-e2e"}}}};
}

std::map<std::pair<std::string, std::string>, int> Stack::RunsPerSecond(const std::string& project) {
  std::map<std::pair<std::string, std::string>, int> count;
  for (const auto& run : platform().Runs()) {
    // A new key starts at 0, so two runs of one flow in the same second give 2, while a second
    // without a run has no entry at all.
    if (run.project == project) ++count[{run.flow, run.time}];
  }
  return count;
}

size_t Stack::Subscriptions() const {
  // Counts log lines that end in the topic filter, which needs "log_type subscribe" in kBrokerLog.
  // The tail of 64 << 20 (67108864) is meant to span the whole log, since a count over a shorter
  // tail could fall as old lines drop out. With RabbitMQ the result is 0.
  return mosquitto_ ? testing::Occurrences(mosquitto_->LogTail(64 << 20), " scheduleFlow/#\n") : 0;
}

json Stack::ServiceConfig() const {
  return {{"App",
           {{"ServerName", "kestrune"},
            {"RunMode", "e2e"},
            {"Platform", "multi"},
            {"EtcdConfig", "/kestrune/e2e/config.json"},
            {"Etcd", {{"Endpoints", json::array({platform_.etcd_server().Endpoint()})}, {"DialTimeout", 5}}},
            {"Log", {{"Level", 5}, {"Format", "text"}, {"Output", "stderr"}}},
            {"Redis", {{"Type", "single"}, {"Addrs", json::array({redis_.addr()})}, {"PoolSize", 4}}},
            {"MQ", mqSection()},
            {"API", {{"Type", "tenant"}, {"AK", kAK}, {"SK", kSK}, {"Timeout", 10}}}}}};
}

bool Stack::Publish(const std::string& topic, const std::string& payload) const {
  if (rabbit_) {
    // A connection of its own per message: the test's publisher never rides
    // on the reconnection under test.
    auto client = mq::NewRabbitClient(rabbitSection(rabbit_->port()), base::ProcessExecutor());
    if (!client) return false;
    // The topic is cut at every "/": "scheduleFlow/f/change" becomes three parts. The result is
    // stored first because the client must stay usable until cleanup().
    const bool sent = static_cast<bool>(
        client->mq->Publish(mq::WithExchange(Context(), kRabbitNames), mq::SplitN(topic, "/", -1), payload));
    client->cleanup();
    return sent;
  }
  // With QoS 1 mosquitto_pub waits for the broker's acknowledgement, so its exit status tells more
  // than that the bytes left.
  std::vector<std::string> argv = {
      "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mosquitto_->port()), "-q", "1", "-t", topic};
  // One argument holds at most 128 KB: a larger payload goes through a file.
  constexpr size_t kArgumentMax = 64 * 1024;
  // A payload of 65536 bytes still goes on the command line; one of 65537 takes the file.
  if (payload.size() <= kArgumentMax) {
    argv.insert(argv.end(), {"-m", payload});
    return testing::RunCommand(argv) == 0;
  }
  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/kestrune-payload-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  // A short write counts as a failure, so a truncated payload is never published.
  const bool written = write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size());
  close(fd);
  argv.insert(argv.end(), {"-f", path});
  const bool sent = written && testing::RunCommand(argv) == 0;
  // Removed only after the command has returned, as mosquitto_pub reads the file by name, and on
  // failure too.
  unlink(path);
  return sent;
}
size_t Stack::RunsOf(const std::string& project, const std::string& flow) {
  size_t n = 0;
  for (const auto& run : platform().Runs()) n += run.project == project && run.flow == flow;
  return n;
}
}  // namespace kestrune::e2e
