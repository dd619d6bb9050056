// Redis servers for tests: one redis-server on a free loopback port, and a
// Redis Cluster of three masters. Each lives in its own temporary folder,
// keeps nothing on disk beyond it, and is ended by pid when its handle goes.
// Start failures throw std::runtime_error with the server's log tail.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kestrune::testing {

class RedisServer {
 public:
  struct Options {
    std::string password;  // requirepass when not empty
    bool cluster = false;  // cluster-enabled, its node file in the folder
  };
  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options options);
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends the server (its data goes with it).
  void Stop();
  // Starts it again on the same port.
  void Start();
  bool Running() const { return process_.Running(); }
  // Runs redis-cli against this server (with its password) and returns the
  // output without the trailing newline.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  Options options_;
  TempDir dir_{"redis"};
  int port_;
  ChildProcess process_;
};

class RedisCluster {
 public:
  // Three masters sharing the 16384 slots; ready (cluster_state:ok) on return.
  RedisCluster();
  // One cluster for the whole test binary, started on first use.
  static RedisCluster& Shared();

  std::vector<std::string> addrs() const;
  RedisServer& node(size_t i) { return *nodes_.at(i); }
  size_t size() const { return nodes_.size(); }
  // The node that says it serves `slot` right now.
  size_t NodeOfSlot(int slot) const;
  // The cluster's node id of node `i`.
  std::string NodeID(size_t i) const;

  // Moving a slot to node `to`, in the two halves Redis has: while begun, the
  // old owner answers ASK for keys it no longer holds; once finished, its keys
  // live on `to` and the other nodes answer MOVED.
  void BeginSlotMove(int slot, size_t to);
  void FinishSlotMove(int slot, size_t to);
  void MoveSlot(int slot, size_t to) {
    BeginSlotMove(slot, to);
    FinishSlotMove(slot, to);
  }

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};
}  // namespace kestrune::testing
