#include "tests/e2e/stack.h"

#include <stdexcept>

#include "tools/platform-sim/etcd_registrar.h"

namespace kestrune::e2e {
namespace {
using nlohmann::json;
constexpr const char* kAK = "e2e-ak";
constexpr const char* kSK = "e2e-sk";

template <class T>
T orThrow(Result<T> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().Text());
  return std::move(*r);
}
}  // namespace

Stack::Stack(const nlohmann::json& seed) {
  etcd::Config cfg;
  cfg.Endpoints = {etcd_.Endpoint()};
  cfg.DialTimeout = 5;
  etcd_client_ = orThrow(etcd::NewConn(cfg, base::ProcessExecutor()), "etcd");
  platformsim::PlatformOptions options;
  options.credentials.push_back({kAK, kSK});
  platform_ =
      std::make_unique<platformsim::Platform>(orThrow(platformsim::Store::FromJson(seed), "seed"), std::move(options));
  sim_ = orThrow(platformsim::SimServer::Start(*platform_, {}), "platform-sim");
  platformsim::EtcdRegistrar registrar(etcd_client_);
  if (auto ok = platformsim::Register(registrar, platformsim::InstanceRecords(sim_->Info())); !ok) {
    throw std::runtime_error("register the platform: " + ok.error().Text());
  }
}

Stack::~Stack() {
  if (sim_) sim_->Shutdown();
  std::ignore = etcd_client_->Close();
}

nlohmann::json Stack::ServiceConfig() const {
  return {{"App",
           {{"ServerName", "kestrune"},
            {"RunMode", "e2e"},
            {"Platform", "multi"},
            {"EtcdConfig", "/kestrune/e2e/config.json"},
            {"Etcd", {{"Endpoints", json::array({etcd_.Endpoint()})}, {"DialTimeout", 5}}},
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
