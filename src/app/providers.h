// The providers of the wiring: each builds one service object from its
// configuration section and returns it with its clean-up.
#pragma once

#include <memory>

#include "src/apiclient/client.h"
#include "src/app/injector.h"
#include "src/base/executor.h"
#include "src/config/records.h"
#include "src/etcd/client.h"
#include "src/interfaces/data.h"
#include "src/mq/mq.h"
#include "src/redisdb/client.h"

namespace kestrune::app {

// Threads of the timeout-warning passes: up to this many projects are checked at once.
inline constexpr size_t kWarningThreads = 16;
// The nice value of their threads.
inline constexpr int kWarningNice = 10;
// The executor of the timeout-warning passes.
base::Executor& WarningExecutor();
// Starts a pass on WarningExecutor, its thread at kWarningNice.
bll::Spawn WarningSpawn();

// Threads that begin the schedule firings; each due second's batch is cut into as many slices.
inline constexpr size_t kFiringThreads = 4;
// The executor of the scheduler's firings: their rules, up to the ledger's
// claim and the run's request, which they wait for without a thread.
base::Executor& FiringExecutor();

// The executor of the etcd client's tasks (watches, discovery, the token), apart from the firings'.
base::Executor& EtcdExecutor();
// The shared etcd client, its tasks on EtcdExecutor; its clean-up closes it ("etcd close error: %s").
[[nodiscard]] Result<etcd::Connected> InitEtcd(const config::EtcdSection& c);
// With App.Replicas.Enable, this process's part in the replicas' election,
// campaigning from the start, writing `marks` while it holds the lease; its
// clean-up gives the lease back. Otherwise none. "App.Replicas.LeaseSeconds
// ..." for a lease etcd cannot keep.
[[nodiscard]] Result<std::shared_ptr<replica::Leadership>> InitReplicas(
    std::shared_ptr<etcd::Client> cli, const config::Config& cfg, std::shared_ptr<replica::Marks> marks = nullptr);
// The Redis client, answering PING; "Redis客户端Ping错误: %+v" otherwise.
[[nodiscard]] Result<redisdb::RedisDB> InitRedisDB(const config::RedisSection& c);
// The message-queue client of MQType ("未知mq类型" for an unknown one).
[[nodiscard]] Result<mq::Client> InitMQ(const config::MQSection& c);
// The platform API client, settled with the configuration centre: the centre
// (apiclient::ReadCentre) is merged into the process settings store, whose
// App.API section then fills the gaps of `c`. Errors: those of ReadCentre,
// "合并配置错误, %w", those of SettleConfig and BuildClient.
[[nodiscard]] Result<apiclient::Built> InitAPIClient(std::shared_ptr<etcd::Client> cli, const config::APISection& c);
// The record-kind data access client over the API client. Cannot fail.
std::shared_ptr<interfaces::DataAquisitionClient> InitGrpcDataAcquisitionClient(
    std::shared_ptr<apiclient::Client> client);
// Stats over the built clients, already subscribed to the schedule-flow topics.
[[nodiscard]] Result<std::shared_ptr<bll::Stats>> InitStats(const Wiring& built, const config::Config& cfg);
// App.CatchUp.WindowSeconds as it applies: -1 gives 60 s for a lone process and
// the lease + 5 s with replicas; beyond 0..3600 it is refused.
[[nodiscard]] Result<std::chrono::seconds> CatchUpWindow(const config::Config& cfg);
// App.CatchUp.MisfireSeconds as it applies: -1 gives 60 s, or the window when
// that is longer; below the window or above a day it is refused.
[[nodiscard]] Result<std::chrono::seconds> MisfireBound(const config::Config& cfg, std::chrono::seconds window);
// What the flow lists read at once may take (App.Rebuilds.ListMiB, 512 MiB
// when 0), or an error naming the setting when it lies outside 16 to 65536.
[[nodiscard]] Result<size_t> RebuildListBytes(const config::Config& cfg);
}  // namespace kestrune::app
