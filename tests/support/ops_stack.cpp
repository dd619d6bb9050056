/*
 * Builds the fixture that the operations tests share: a platform stack filled from a fixed seed,
 * and a client connected to it through etcd. Stack() creates it on the first call and hands out
 * the same object afterwards. The credentials given to the clients match the pair in the seed.
 */
#include "tests/support/ops_stack.h"

#include "tests/support/api_config.h"
#include "tests/support/or_throw.h"
#include "tests/support/shared_etcd.h"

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

testing::PlatformStackOptions stackOptions() {
  testing::PlatformStackOptions options;
  options.seed = nlohmann::json::parse(kSeed);
  options.instances = {{.id = "ops", .metadata = {}}};
  options.etcd = &testing::SharedEtcd();
  return options;
}
}  // namespace

OpsStack::OpsStack() : stack(stackOptions()), etcd(stack.etcd()), platform(&stack.platform()) {
  // Valid for 24 * 3600 = 86400 seconds from now, so it outlasts a test run.
  platform->tokens().Grant(kUserToken, platformsim::SystemNow() + 24 * 3600);
  auto built = BuildClient(etcd, testing::TenantConfig("ak1", "sk1"));
  client = built.client;
  cleanup = built.cleanup;
}

OpsStack::~OpsStack() {
  // Runs before the members are destroyed, while the stack and its etcd client still exist.
  if (cleanup) cleanup();
}

std::shared_ptr<Client> OpsStack::Detached() {
  auto cli = testing::OrThrow(testing::ConnectEtcd(stack.etcd_server()), "etcd");
  // Closed before the client is built, so the client holds a connection that is already unusable.
  testing::OrThrow(cli->Close(), "close etcd");
  return BuildClient(cli, testing::TenantConfig("ak1", "sk1")).client;
}

OpsStack& Stack() {
  static OpsStack stack;
  return stack;
}
}  // namespace kestrune::apiclient
