#include "tests/support/rabbitmq_server.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestrune::testing {
namespace {
constexpr auto kStartTimeout = std::chrono::seconds(90);
constexpr auto kStopGrace = std::chrono::seconds(30);

// The node runs as the rabbitmq user, so its folder must belong to that user.
void giveToRabbitUser(const std::string& dir) {
  const passwd* pw = getpwnam("rabbitmq");
  if (pw == nullptr) throw std::runtime_error("no rabbitmq user");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
  }
  if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
}
}  // namespace

RabbitMQServer::RabbitMQServer() : port_(FreePort()) {
  const int dist_port = FreePort();
  const int epmd_port = FreePort();
  node_name_ = "kestrune" + std::to_string(port_) + "@localhost";
  const std::string& dir = dir_.path();
  dir_.WriteFile("rabbitmq.conf",
                 "listeners.tcp.default = 127.0.0.1:" + std::to_string(port_) + "\nloopback_users = none\n");
  dir_.WriteFile("enabled_plugins", "[].\n");
  std::filesystem::create_directories(dir + "/mnesia");
  std::filesystem::create_directories(dir + "/log");
  giveToRabbitUser(dir);

  // Our own epmd, so that it can be ended by pid; the node finds it by port.
  epmd_ = ChildProcess({"epmd", "-port", std::to_string(epmd_port)}, dir + "/epmd.log");
  if (!WaitForPort(epmd_port, std::chrono::seconds(10))) {
    throw std::runtime_error("epmd did not start: " + epmd_.LogTail());
  }
  env_ = {
      {"RABBITMQ_NODENAME", node_name_},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(dist_port)},
      {"ERL_EPMD_PORT", std::to_string(epmd_port)},
      {"RABBITMQ_BASE", dir},
      {"RABBITMQ_MNESIA_BASE", dir + "/mnesia"},
      {"RABBITMQ_LOG_BASE", dir + "/log"},
      {"RABBITMQ_CONFIG_FILE", dir + "/rabbitmq"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir + "/enabled_plugins"},
      {"RABBITMQ_FEATURE_FLAGS_FILE", dir + "/feature_flags"},
      {"RABBITMQ_PID_FILE", dir + "/rabbitmq.pid"},
      {"HOME", dir},
  };
  try {
    Start();
  } catch (...) {
    epmd_.Stop();
    throw;
  }
}

void RabbitMQServer::Start() {
  // setpriv keeps the environment (su would reset HOME).
  node_ = ChildProcess(
      {"setpriv", "--reuid=rabbitmq", "--regid=rabbitmq", "--init-groups", "/usr/lib/rabbitmq/bin/rabbitmq-server"},
      dir_.path() + "/node.log", env_, dir_.path());
  if (!WaitForPort(port_, kStartTimeout)) {
    const std::string tail = node_.LogTail();
    node_.Stop(kStopGrace);
    throw std::runtime_error("rabbitmq-server did not start: " + tail);
  }
}

// The start script turns SIGTERM into an orderly stop of the node and waits for it.
void RabbitMQServer::Stop() { node_.Stop(kStopGrace); }

pid_t RabbitMQServer::NodePid() const {
  std::ifstream file(dir_.path() + "/rabbitmq.pid");
  long pid = -1;
  if (!(file >> pid) || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

int RabbitMQServer::Ctl(const std::vector<std::string>& args, std::string* output) const {
  // rabbitmqctl can hang on a node under load: a deadline (the whole process
  // group, its Erlang VM included) turns that into a failed command.
  std::vector<std::string> argv = {"timeout",
                                   "--kill-after=5",
                                   "60",
                                   "setpriv",
                                   "--reuid=rabbitmq",
                                   "--regid=rabbitmq",
                                   "--init-groups",
                                   "/usr/lib/rabbitmq/bin/rabbitmqctl",
                                   "-n",
                                   node_name_};
  argv.insert(argv.end(), args.begin(), args.end());
  // As the node's user, with its HOME (cookie) and epmd port.
  return RunCommand(argv, output, env_);
}

RabbitMQServer::~RabbitMQServer() {
  Stop();
  epmd_.Stop();
}
}  // namespace kestrune::testing
