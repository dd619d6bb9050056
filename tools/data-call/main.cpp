// data-call: one operation of the data access client against the platform
// found through etcd, for operators checking what the service would read.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "src/apiclient/client.h"
#include "src/etcd/client.h"
#include "src/interfaces/data_client.h"
#include "tools/data-call/commands.h"

namespace {
using namespace kestrune;

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& text) {
  std::cerr << "data-call: " << text << "\n";
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"One operation of kestrune's data access client against the platform"};
  datacall::Request req;
  etcd::Config etcd_cfg;
  apiclient::Config api_cfg;
  // Values set before parsing are the defaults; an option that is not given leaves its variable
  // alone.
  api_cfg.Type = "tenant";
  std::string sk_env = "KESTRUNE_API_SK";
  etcd_cfg.DialTimeout = 5;

  // An unknown operation is refused while parsing, before any connection is opened. The kind is
  // not checked here, since Run judges it per operation.
  app.add_option("OP", req.op, "operation")->required()->check(CLI::IsMember(datacall::Ops()));
  app.add_option("KIND", req.kind, "record kind (flow, table, ...); the table id for get-data and query-data")
      ->required();
  app.add_option("--project", req.project, "project id (empty: \"default\")");
  app.add_option("--id", req.id, "record id");
  app.add_option("--json", req.json, "the query or the data, as JSON");
  // The delimiter splits "a:1,b:2" into two endpoints.
  app.add_option("--etcd", etcd_cfg.Endpoints, "etcd endpoints host:port")->required()->delimiter(',');
  app.add_option("--ak", api_cfg.AK, "access key")->required();
  // The secret stays out of the command line, where any user could read it.
  app.add_option("--sk-env", sk_env, "environment variable holding the secret key");
  app.add_option("--type", api_cfg.Type, "key type: tenant or project");
  app.add_option("--key-project", api_cfg.ProjectId, "project of a project key");
  app.add_option("--timeout", api_cfg.Timeout, "call time-out in seconds");
  // On a parse error or --help this macro returns from main, so the code below can rely on the
  // required options.
  CLI11_PARSE(app, argc, argv);

  const char* sk = std::getenv(sk_env.c_str());
  // An unset variable and an empty one are treated alike.
  if (sk == nullptr || *sk == '\0') return fail("the secret key is not set in $" + sk_env);
  api_cfg.SK = sk;

  auto etcd = etcd::NewConn(etcd_cfg, base::ProcessExecutor());
  if (!etcd) return fail(etcd.error().Text());
  auto built = apiclient::BuildClient(*etcd, api_cfg);
  auto data = interfaces::NewDataAquisitionClient(built.client);
  auto answer = datacall::Run(Context::Background(), *data, req);
  // Cleanup comes before the test of the answer so that success and failure both pass through it,
  // and before Close because the client was built on this connection.
  built.cleanup();
  // The outcome of closing is dropped on purpose: the answer is already in hand.
  std::ignore = (*etcd)->Close();
  if (!answer) return fail(answer.error().Text());
  std::cout << answer->dump(2) << "\n";
  return 0;
}
