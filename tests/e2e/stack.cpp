#include "tests/e2e/stack.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
constexpr const char* kAK = "e2e-ak";
constexpr const char* kSK = "e2e-sk";

// The broker's default log kinds, and its subscriptions.
const char* const kBrokerLog =
    "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n";
}  // namespace

json EverySecondFlow(const std::string& id) {
  return {{"id", id},
          {"name", id},
          {"type", "计划事件"},
          {"status", "published"},
          {"settings", {{"cronExpression", "* * * * * ?"}, {"cronInterval", "每1秒"}}},
          {"publishFlow", json::parse(R"([{"id": "start", "type": "schedule"}])")}};
}

Stack::Stack(const nlohmann::json& seed)
    : platform_({.seed = seed, .platform = {.credentials = {{kAK, kSK}}}}), broker_({.extra_config = kBrokerLog}) {}

size_t Stack::Subscriptions() const {
  const std::string log = broker_.LogTail(64 << 20);
  size_t n = 0;
  for (size_t at = log.find(" scheduleFlow/#\n"); at != std::string::npos; at = log.find(" scheduleFlow/#\n", at + 1)) ++n;
  return n;
}

nlohmann::json Stack::ServiceConfig() const {
  return {{"App",
           {{"ServerName", "kestrune"},
            {"RunMode", "e2e"},
            {"Platform", "multi"},
            {"EtcdConfig", "/kestrune/e2e/config.json"},
            {"Etcd", {{"Endpoints", json::array({platform_.etcd_server().Endpoint()})}, {"DialTimeout", 5}}},
            {"Log", {{"Level", 5}, {"Format", "text"}, {"Output", "stderr"}}},
            {"Redis", {{"Type", "single"}, {"Addrs", json::array({redis_.addr()})}, {"PoolSize", 4}}},
            {"MQ",
             {{"MQType", "MQTT"},
              {"MQTT",
               {{"Host", "127.0.0.1"},
                {"Port", broker_.port()},
                {"KeepAlive", 5},
                {"ConnectTimeout", 5},
                {"ClientIdPrefix", "kestrune-e2e"}}}}},
            {"API", {{"Type", "tenant"}, {"AK", kAK}, {"SK", kSK}, {"Timeout", 10}}}}}};
}

bool Stack::Publish(const std::string& topic, const std::string& payload) const {
  return testing::RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-q", "1", "-t",
                              topic, "-m", payload}) == 0;
}
}  // namespace kestrune::e2e
