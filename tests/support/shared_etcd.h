// One etcd server for every case of a test binary, and clients of a server
// started here. Starting etcd takes about a second: cases that only need a
// clean key space share the binary's server and clear their prefixes.
#pragma once

#include <memory>

#include "src/base/error.h"
#include "src/etcd/client.h"
#include "tests/support/etcd_server.h"

namespace kestrune::testing {

// Started on first use, ended by pid when the binary exits.
EtcdServer& SharedEtcd();

// A client of `server` (without authentication).
[[nodiscard]] Result<std::shared_ptr<etcd::Client>> ConnectEtcd(const EtcdServer& server);
}  // namespace kestrune::testing
