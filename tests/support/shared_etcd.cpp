/*
 * A function-local static holds the shared server, so concurrent first calls start it once; each
 * ConnectEtcd call dials separately.
 */
#include "tests/support/shared_etcd.h"

namespace kestrune::testing {

EtcdServer& SharedEtcd() {
  static EtcdServer server;
  return server;
}

Result<std::shared_ptr<etcd::Client>> ConnectEtcd(const EtcdServer& server) {
  etcd::Config cfg;
  cfg.Endpoints = {server.Endpoint()};
  cfg.DialTimeout = 5;
  return etcd::NewConn(cfg, base::ProcessExecutor());
}
}  // namespace kestrune::testing
