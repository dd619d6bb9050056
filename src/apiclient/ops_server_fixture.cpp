/*
 * Brings up one shared stack for the tests: an etcd connection, a seeded platform simulator
 * registered there, and a client that finds it through etcd. The constructor's order matters, as
 * the server must be listening before its address can be registered, and a failing step throws
 * with its name. Stack() builds it on first use and keeps it until exit.
 */
#include "src/apiclient/ops_server_fixture.h"

namespace kestrune::apiclient {
namespace {
const char* const kSeed = R"({
  "credentials": [{"ak": "ak1", "sk": "sk1"}],
  "projects": [{"id": "p1", "name": "一号", "status": true}],
  "data": {"p1": {
    "flow": [{"id": "f1", "name": "日报", "type": "计划事件"}, {"id": "f2", "name": "周报", "type": "计划事件"}],
    "table": [{"id": "t1", "name": "设备"}],
    "records": {"t1": [{"id": "r1", "name": "泵"}]}
  }}
})";

Config settings() {
  Config cfg;
  cfg.Type = "tenant";
  cfg.AK = "ak1";
  cfg.SK = "sk1";
  return cfg;
}

template <class T>
void check(const Result<T>& ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + ok.error().Text());
}
}  // namespace

OpsStack::OpsStack() {
  auto cli = ConnectEtcd();
  if (!cli) throw std::runtime_error("etcd: " + cli.error().Text());
  etcd = *cli;
  // Registrations left by an earlier run would lead the client to servers that are gone.
  check(etcd->DeletePrefix(Context::Background(), "/microservices/"), "clear registrations");
  auto store = platformsim::Store::FromJson(nlohmann::json::parse(kSeed));
  if (!store) throw std::runtime_error("seed: " + store.error().Text());
  platform = std::make_unique<platformsim::Platform>(std::move(*store));
  platform->tokens().Grant(kUserToken, platformsim::SystemNow() + 24 * 3600);
  auto started = platformsim::SimServer::Start(*platform, {.id = "ops", .metadata = {}});
  if (!started) throw std::runtime_error("platform-sim: " + started.error().Text());
  server = std::move(*started);
  platformsim::EtcdRegistrar registrar(etcd);
  check(platformsim::Register(registrar, platformsim::InstanceRecords(server->Info())), "register");
  auto built = BuildClient(etcd, settings());
  client = built.client;
  cleanup = built.cleanup;
}

OpsStack::~OpsStack() {
  // The client is wound down while server and etcd still exist.
  if (cleanup) cleanup();
  server.reset();
  if (etcd) std::ignore = etcd->Close();
}

// Its etcd connection is closed before the client is built, so no service can be discovered
// through it.
std::shared_ptr<Client> OpsStack::Detached() {
  auto cli = ConnectEtcd();
  if (!cli) throw std::runtime_error("etcd: " + cli.error().Text());
  check((*cli)->Close(), "close etcd");
  return BuildClient(*cli, settings()).client;
}

OpsStack& Stack() {
  static OpsStack stack;
  return stack;
}
}  // namespace kestrune::apiclient
