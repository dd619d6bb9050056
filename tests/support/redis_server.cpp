/*
 * Runs redis-server child processes for tests and drives them through redis-cli, whose printed
 * text is the only reply channel. A server picks its port once at construction, so Stop and Start
 * come back at the same address. The cluster code builds three such servers, joins them, and finds
 * or moves slots by parsing what the nodes report about themselves.
 */
#include "tests/support/redis_server.h"

#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {
RedisServer::RedisServer(Options options) : options_(std::move(options)), port_(FreePort()) { Start(); }

void RedisServer::Start() {
  // Snapshots and the append-only file are both off, so a restart begins without data. Staying in
  // the foreground keeps the server the very process whose pid process_ holds.
  std::vector<std::string> argv = {
      "redis-server", "--port",    std::to_string(port_), "--bind", "127.0.0.1",   "--save", "", "--appendonly", "no",
      "--dir",        dir_.path(), "--protected-mode",    "no",     "--daemonize", "no"};
  if (!options_.password.empty()) argv.insert(argv.end(), {"--requirepass", options_.password});
  if (options_.cluster) {
    // The node file lives in dir_, which outlasts Stop(), so a restarted node finds its old id and
    // slots again.
    argv.insert(argv.end(), {"--cluster-enabled", "yes", "--cluster-config-file", dir_.path() + "/nodes.conf",
                             "--cluster-node-timeout", "5000"});
  }
  process_ = ChildProcess(argv, dir_.path() + "/redis.log");
  if (!WaitForPort(port_, std::chrono::seconds(10))) {
    // The log tail is copied into the message before unwinding, because a throw out of the
    // constructor destroys dir_ and the log with it.
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + ":\n" +
                             process_.LogTail());
  }
}

void RedisServer::Stop() { process_.Stop(); }

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (!options_.password.empty()) argv.insert(argv.end(), {"-a", options_.password, "--no-auth-warning"});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  // The exit status is not used: an error reply such as MOVED comes back as ordinary text for the
  // caller to compare.
  RunCommand(argv, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

RedisCluster::RedisCluster() {
  std::vector<std::string> argv = {"redis-cli", "--cluster", "create"};
  for (int i = 0; i < 3; ++i) {
    nodes_.push_back(std::make_unique<RedisServer>(RedisServer::Options{.password = "", .cluster = true}));
    argv.push_back(nodes_.back()->addr());
  }
  // No replicas makes all three nodes masters, and --cluster-yes answers the confirmation prompt
  // that would otherwise wait for input.
  argv.insert(argv.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  std::string out;
  if (RunCommand(argv, &out) != 0) throw std::runtime_error("redis-cli --cluster create failed:\n" + out);
  // Each node has its own view of the cluster, so each is polled; the 20 seconds are one budget
  // for all three together.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& n : nodes_) {
    while (n->Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the cluster did not become ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

RedisCluster& RedisCluster::Shared() {
  static RedisCluster cluster;
  return cluster;
}

std::vector<std::string> RedisCluster::addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->addr());
  return out;
}

std::string RedisCluster::NodeID(size_t i) const { return nodes_.at(i)->Cli({"CLUSTER", "MYID"}); }

// Asks each node only about itself. During a move the old owner still lists the slot in its
// ranges, so it stays the answer until FinishSlotMove reassigns the slot.
size_t RedisCluster::NodeOfSlot(int slot) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Each node's own line of CLUSTER NODES: id, address, flags, master, ping, pong,
    // epoch, link state, then its slots ("0-5460", "42", "[42->-id]" while migrating).
    std::istringstream in(nodes_[i]->Cli({"CLUSTER", "NODES"}));
    for (std::string line; std::getline(in, line);) {
      if (line.find("myself") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string field;
      for (int k = 0; k < 8 && fields >> field;) ++k;
      while (fields >> field) {
        const size_t dash = field.find('-');
        // Must come before std::stoi, which would throw on text starting with a bracket.
        if (field.front() == '[') continue;  // a slot being migrated or imported
        // "0-5460" has its dash at 1 and gives 0 to 5460; "42" has none, so both ends are 42.
        const int from = std::stoi(field.substr(0, dash));
        const int to = dash == std::string::npos ? from : std::stoi(field.substr(dash + 1));
        if (slot >= from && slot <= to) return i;
      }
    }
  }
  throw std::runtime_error("no node serves slot " + std::to_string(slot));
}

void RedisCluster::BeginSlotMove(int slot, size_t to) {
  const size_t from = NodeOfSlot(slot);
  const std::string s = std::to_string(slot);
  // The target is prepared first, so that it already accepts the slot when the source starts
  // sending clients there with ASK.
  node(to).Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", NodeID(from)});
  node(from).Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", NodeID(to)});
}

void RedisCluster::FinishSlotMove(int slot, size_t to) {
  size_t from = nodes_.size();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Only the source shows "->-"; the importing side writes "-<-", so the target cannot match.
    if (node(i).Cli({"CLUSTER", "NODES"}).find("[" + std::to_string(slot) + "->-") != std::string::npos) from = i;
  }
  if (from == nodes_.size()) throw std::runtime_error("slot " + std::to_string(slot) + " is not being moved");
  const std::string s = std::to_string(slot);
  while (true) {
    // Migrated keys leave the source, so each listing yields the next batch: 250 keys take batches
    // of 100, 100 and 50, and a fourth, empty listing ends the loop.
    std::istringstream listed(node(from).Cli({"CLUSTER", "GETKEYSINSLOT", s, "100"}));
    std::vector<std::string> argv = {"MIGRATE", "127.0.0.1", std::to_string(node(to).port()), "", "0", "5000", "KEYS"};
    for (std::string key; std::getline(listed, key);) {
      if (!key.empty()) argv.push_back(key);
    }
    // Seven is the argument count before any key is added.
    if (argv.size() == 7) break;
    node(from).Cli(argv);
  }
  const std::string owner = NodeID(to);
  // The target takes ownership before the source gives it up, so the two never redirect clients to
  // each other. The source refuses this command while it still holds keys of the slot, hence the
  // loop above.
  node(to).Cli({"CLUSTER", "SETSLOT", s, "NODE", owner});
  node(from).Cli({"CLUSTER", "SETSLOT", s, "NODE", owner});
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (i != to && i != from) node(i).Cli({"CLUSTER", "SETSLOT", s, "NODE", owner});
  }
}
}  // namespace kestrune::testing
