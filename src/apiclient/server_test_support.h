// Shared by the server tests: the one etcd of the binary (started on first
// use, ended at exit), a client of it, settings written as JSON.
#pragma once

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/apiclient/settings.h"
#include "src/config/decode.h"
#include "src/etcd/client.h"
#include "tests/support/etcd_server.h"

namespace kestrune::apiclient {
inline testing::EtcdServer& Etcd() {
  static testing::EtcdServer server;
  return server;
}

inline Result<std::shared_ptr<etcd::Client>> ConnectEtcd() {
  etcd::Config cfg;
  cfg.Endpoints = {Etcd().Endpoint()};
  cfg.DialTimeout = 5;
  return etcd::NewConn(cfg, base::ProcessExecutor());
}

// Settings from their JSON form ({"ak": ..., "timeout": ...}); throws on a typo.
inline Config ConfigFrom(const char* text) {
  Config cfg;
  if (!config::Decode(nlohmann::json::parse(text), cfg)) throw std::invalid_argument(text);
  return cfg;
}

// Polls `done` for up to 10 s; discovery follows etcd asynchronously.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}
}  // namespace kestrune::apiclient
