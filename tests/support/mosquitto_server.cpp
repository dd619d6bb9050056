/*
 * Writes a mosquitto configuration into a temporary folder and runs the broker from it. The
 * constructor fixes the port and the configuration file once, then calls Start. A later Stop and
 * Start therefore bring back a broker with the same port, users and extra lines.
 */
#include "tests/support/mosquitto_server.h"

#include <stdexcept>

namespace kestrune::testing {

MosquittoServer::MosquittoServer(Options options) : port_(FreePort()) {
  std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                       "persistence false\n"
                       // Root stays root, so the broker can read the files of this folder.
                       "user root\n"
                       // Written through line by line, unlike stdout.
                       "log_dest file " +
                       dir_.path() + "/mosquitto.log\n";
  if (options.user.empty()) {
    config += "allow_anonymous true\n";
  } else {
    // Created empty first, since mosquitto_passwd without -c updates an existing file.
    const std::string passwords = dir_.WriteFile("passwords", "");
    if (RunCommand({"mosquitto_passwd", "-b", passwords, options.user, options.password}) != 0) {
      throw std::runtime_error("mosquitto_passwd failed");
    }
    config += "allow_anonymous false\npassword_file " + passwords + "\n";
  }
  // The extra lines come last, after the listener and access settings.
  config_file_ = dir_.WriteFile("mosquitto.conf", config + options.extra_config);
  Start();
}

void MosquittoServer::Start() {
  process_ = ChildProcess({"mosquitto", "-c", config_file_}, dir_.path() + "/mosquitto.log");
  // An open port is the sign of readiness; the log tail in the exception shows why a broker gave
  // up.
  if (!WaitForPort(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("mosquitto did not start: " + process_.LogTail());
  }
}

void MosquittoServer::Stop() { process_.Stop(); }
}  // namespace kestrune::testing
