#include "bench/service/stack.h"

#include <stdexcept>

#include "bench/service/seed.h"
#include "src/app/adapters.h"
#include "src/app/flow_records_adapter.h"
#include "src/interfaces/data_client.h"
#include "src/redisdb/client.h"
#include "tools/platform-sim/etcd_registrar.h"

namespace kestrune::servicebench {
namespace {

template <class T>
T orThrow(Result<T> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().Text());
  return std::move(*r);
}

config::MQSection mqtt(int port, std::string prefix) {
  config::MQSection mq;
  mq.MQType = "MQTT";
  mq.MQTT.Host = "127.0.0.1";
  mq.MQTT.Port = port;
  mq.MQTT.KeepAlive = 60;
  mq.MQTT.ConnectTimeout = 5;
  mq.MQTT.ProtocolVersion = 4;
  mq.MQTT.ClientIdPrefix = std::move(prefix);
  return mq;
}
}  // namespace

Stack::Stack(const nlohmann::json& seed) {
  etcd::Config cfg;
  cfg.Endpoints = {etcd_.Endpoint()};
  cfg.DialTimeout = 5;
  etcd_client_ = orThrow(etcd::NewConn(cfg, base::ProcessExecutor()), "etcd");
  platform_ = std::make_unique<platformsim::Platform>(orThrow(platformsim::Store::FromJson(seed), "seed"));
  sim_ = orThrow(platformsim::SimServer::Start(*platform_, {}), "platform-sim");
  platformsim::EtcdRegistrar registrar(etcd_client_);
  if (auto ok = platformsim::Register(registrar, platformsim::InstanceRecords(sim_->Info())); !ok) {
    throw std::runtime_error("register the platform: " + ok.error().Text());
  }
  publisher_ = orThrow(mq::NewMQ(mqtt(broker_.port(), "bench-publisher"), base::ProcessExecutor()), "publisher");
}

Stack::~Stack() {
  if (publisher_.cleanup) publisher_.cleanup();
  sim_->Shutdown();
  std::ignore = etcd_client_->Close();
}

std::unique_ptr<Service> Stack::NewService() const {
  auto s = std::make_unique<Service>();
  config::RedisSection redis_cfg;
  redis_cfg.Type = "single";
  redis_cfg.Addrs = {redis_.addr()};
  redis_cfg.PoolSize = 10;
  auto redis = orThrow(redisdb::NewRedisDB(redis_cfg), "redis");
  s->cleanup.Push(redis.cleanup);
  auto cron = orThrow(cron::InitCron(base::ProcessExecutor()), "cron");
  s->cleanup.Push(cron.cleanup);
  auto queue = orThrow(mq::NewMQ(mqtt(broker_.port(), "bench-service"), base::ProcessExecutor()), "mq");
  s->cleanup.Push(queue.cleanup);
  s->mq = queue.mq;

  apiclient::Config api_cfg;
  api_cfg.Type = "tenant";
  api_cfg.AK = kAK;
  api_cfg.SK = kSK;
  api_cfg.Timeout = 30;
  auto built = apiclient::BuildClient(etcd_client_, api_cfg);
  s->cleanup.Push(built.cleanup);
  s->api = built.client;

  s->services.redis = redis.client;
  s->services.cron = cron.cron;
  s->services.flows = std::make_shared<cache::FlowCache>();
  s->services.tasks = std::make_shared<flow::CronTaskMap>();
  s->services.firing.data = std::make_shared<app::FlowRecordsAdapter>(interfaces::NewDataAquisitionClient(s->api));
  s->services.firing.engine = std::make_shared<app::FlowEngineAdapter>(s->api);
  bll::StatsOptions options;
  options.platform = "multi";
  s->stats =
      orThrow(bll::NewStats(s->services, s->mq, std::make_shared<app::ProjectSourceAdapter>(s->api), options), "stats");
  return s;
}

void Stack::Publish(const std::string& project, const std::string& kind, const std::string& payload) {
  if (auto ok = publisher_.mq->Publish(Context::Background(), {"scheduleFlow", project, kind}, payload); !ok) {
    throw std::runtime_error("publish: " + ok.error().Text());
  }
}
}  // namespace kestrune::servicebench
