/*
 * Runs one etcd process per object and drives it through the etcdctl program. The constructor
 * picks both ports, starts the process and then, if a password was given, turns authentication on.
 * Ctl builds the command line that Put, the health check and the authentication set-up share.
 * Restart reuses the ports and the data folder, so the endpoint and stored keys stay the same.
 */
#include "tests/support/etcd_server.h"

#include <stdexcept>

namespace kestrune::testing {
namespace {
constexpr auto kReadyTimeout = std::chrono::seconds(20);
}  // namespace

EtcdServer::EtcdServer(std::string root_password)
    : dir_("etcd"), client_port_(FreePort()), peer_port_(FreePort()), root_password_(std::move(root_password)) {
  start();
  if (root_password_.empty()) return;
  std::string out;
  if (Ctl({"user", "add", "root:" + root_password_}, &out) != 0 || Ctl({"auth", "enable"}, &out) != 0) {
    throw std::runtime_error("etcd: enabling authentication failed: " + out);
  }
  // Set after both calls above, because Ctl adds --user as soon as this is true and the root user
  // has to exist first.
  auth_enabled_ = true;
}

std::string EtcdServer::Endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }

void EtcdServer::start() {
  const std::string client_url = "http://" + Endpoint();
  const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port_);
  // A cluster of one member: the name "n" has to match the entry in --initial-cluster.
  process_ = ChildProcess(
      {"etcd", "--name", "n", "--data-dir", dir_.path() + "/data", "--listen-client-urls", client_url,
       "--advertise-client-urls", client_url, "--listen-peer-urls", peer_url, "--initial-advertise-peer-urls", peer_url,
       "--initial-cluster", "n=" + peer_url, "--log-level", "warn"},
      dir_.path() + "/etcd.log");
  if (!WaitForPort(client_port_, kReadyTimeout)) {
    throw std::runtime_error("etcd did not start: " + process_.LogTail());
  }
  // The port opens before the member is ready to serve: wait for a health check.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (Ctl({"endpoint", "health"}) == 0) return;
  }
  throw std::runtime_error("etcd is not healthy: " + process_.LogTail());
}

int EtcdServer::Ctl(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> argv = {"etcdctl", "--endpoints=" + Endpoint(), "--dial-timeout=2s", "--command-timeout=5s"};
  if (auth_enabled_) argv.push_back("--user=root:" + root_password_);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, output, {{"ETCDCTL_API", "3"}});
}

void EtcdServer::Put(const std::string& key, const std::string& value) const {
  std::string out;
  if (Ctl({"put", key, value}, &out) != 0) throw std::runtime_error("etcdctl put " + key + " failed: " + out);
}

void EtcdServer::Restart() {
  // Stop first: the new process needs the ports and data folder that the old one holds.
  process_.Stop();
  start();
}
}  // namespace kestrune::testing
