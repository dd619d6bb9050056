// A prefix watch over one gRPC stream, re-established after a break from the
// revision after the last one delivered. Internal to the etcd package.
#pragma once

#include <memory>
#include <string>

#include "src/base/executor.h"
#include "src/etcd/client.h"
#include "src/etcd/connection.h"

namespace kestrune::etcd {

// Starts the watch on a task of `executor`.
std::unique_ptr<Watch> startWatch(base::Executor& executor, std::shared_ptr<Connection> conn, std::string prefix,
                                  int64_t start_revision, WatchHandler handler);
}  // namespace kestrune::etcd
