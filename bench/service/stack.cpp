/*
 * Builds the servers a benchmark needs and wires service instances against them. Constructing a
 * Stack starts the platform, Redis and the broker as members, then connects a publisher to that
 * broker. NewService builds a separate set of clients, caches and Stats on each call, all pointing
 * at the same servers, and Publish sends events through the broker to them. A Service has to be
 * destroyed before its Stack, whose servers its clients use.
 */
#include "bench/service/stack.h"

#include <stdexcept>

#include "bench/service/seed.h"
#include "src/app/adapters.h"
#include "src/app/flow_records_adapter.h"
#include "src/app/providers.h"
#include "src/app/table_records_adapter.h"
#include "src/interfaces/data_client.h"
#include "src/redisdb/client.h"
#include "tests/support/api_config.h"
#include "tests/support/or_throw.h"

namespace kestrune::servicebench {
namespace {
using testing::OrThrow;

config::MQSection mqtt(int port, std::string prefix) {
  config::MQSection mq;
  mq.MQType = "MQTT";
  mq.MQTT.Host = "127.0.0.1";
  mq.MQTT.Port = port;
  mq.MQTT.KeepAlive = 60;
  mq.MQTT.ConnectTimeout = 5;
  mq.MQTT.ProtocolVersion = 4;
  // Publisher and service pass different prefixes because an MQTT broker drops a connected client
  // when another connects with the same id.
  mq.MQTT.ClientIdPrefix = std::move(prefix);
  return mq;
}
}  // namespace

Stack::Stack(const nlohmann::json& seed) : platform_({.seed = seed}) {
  // Needs the broker's port, so it runs once the members declared before publisher_ are built.
  publisher_ = OrThrow(mq::NewMQ(mqtt(broker_.port(), "bench-publisher"), base::ProcessExecutor()), "publisher");
}

Stack::~Stack() {
  // Runs before the members are destroyed, so the publisher is cleaned up while broker_ still
  // exists.
  if (publisher_.cleanup) publisher_.cleanup();
}

std::unique_ptr<Service> Stack::NewService(size_t rebuilds_at_once) const {
  auto s = std::make_unique<Service>();
  config::RedisSection redis_cfg;
  redis_cfg.Type = "single";
  redis_cfg.Addrs = {redis_.addr()};
  redis_cfg.PoolSize = 10;
  auto redis = OrThrow(redisdb::NewRedisDB(redis_cfg), "redis");
  // Each clean-up is pushed as soon as its object exists: if a later step throws, destroying s
  // runs those pushed so far, newest first.
  s->cleanup.Push(redis.cleanup);
  auto cron = OrThrow(cron::InitCron(base::ProcessExecutor(), cron::kPlatformDialect, 4), "cron");
  s->cleanup.Push(cron.cleanup);
  auto queue = OrThrow(mq::NewMQ(mqtt(broker_.port(), "bench-service"), base::ProcessExecutor()), "mq");
  s->cleanup.Push(queue.cleanup);
  s->mq = queue.mq;

  apiclient::Config api_cfg = testing::TenantConfig(kAK, kSK);
  api_cfg.Timeout = 30;
  auto built = apiclient::BuildClient(platform_.etcd(), api_cfg);
  s->cleanup.Push(built.cleanup);
  s->api = built.client;

  s->services.redis = redis.client;
  s->services.cron = cron.cron;
  s->services.flows = std::make_shared<cache::FlowCache>();
  s->services.tasks = std::make_shared<flow::CronTaskMap>();
  s->services.firing->data = std::make_shared<app::FlowRecordsAdapter>(interfaces::NewDataAquisitionClient(s->api));
  s->services.firing->engine = std::make_shared<app::FlowEngineAdapter>(s->api);
  bll::StatsOptions options;
  options.platform = "multi";
  // 0 keeps the default already in StatsOptions; 2, for example, replaces it.
  if (rebuilds_at_once > 0) options.rebuildsAtOnce = rebuilds_at_once;
  // The timeout passes as the program wires them (app::InitStats).
  auto data = interfaces::NewDataAquisitionClient(s->api);
  // The warning pass gets the same flow cache, records adapter and engine as the schedule
  // services, not second copies.
  options.warnings.flows = s->services.flows;
  options.warnings.flowRecords = s->services.firing->data;
  options.warnings.tables = {redis.client, std::make_shared<app::TableRecordsAdapter>(data),
                             std::make_shared<cache::TableCache>(), std::make_shared<cache::TableDataCache>()};
  options.warnings.engine = s->services.firing->engine;
  options.warnings.intervals = std::make_shared<flow::TriggerIntervalMap>(redis.client);
  options.rootUser = "root";
  options.warningSpawn = app::WarningSpawn();
  // Comes last because it takes the services, queue and options filled in above.
  s->stats =
      OrThrow(bll::NewStats(s->services, s->mq, std::make_shared<app::ProjectSourceAdapter>(s->api), options), "stats");
  return s;
}

void Stack::Publish(const std::string& project, const std::string& kind, const std::string& payload) {
  if (auto ok = publisher_.mq->Publish(Context::Background(), {"scheduleFlow", project, kind}, payload); !ok) {
    throw std::runtime_error("publish: " + ok.error().Text());
  }
}
}  // namespace kestrune::servicebench
