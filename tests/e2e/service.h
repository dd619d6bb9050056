// One kestrune process started by a test, in a folder of its own with its
// configuration file and its log (standard output and error). Ended by pid,
// SIGTERM first, when the handle goes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace kestrune::e2e {

// How often a wait looks at the program's log or the platform's runs: each
// look reads all of it, and the program under test shares the machine.
inline constexpr auto kPoll = std::chrono::milliseconds(50);

class Service {
 public:
  // Writes `config` to config.json and starts the program with "-c config.json".
  static std::unique_ptr<Service> WithConfig(const nlohmann::json& config, std::map<std::string, std::string> env = {});
  // Writes `files` (path relative to the folder -> content) and starts the
  // program with `args`, the folder as working directory.
  static std::unique_ptr<Service> WithArgs(std::vector<std::string> args,
                                           const std::map<std::string, std::string>& files = {});

  const std::string& dir() const { return dir_.path(); }
  testing::ChildProcess& process() { return process_; }
  std::string Log() const;
  bool LogHas(std::string_view text) const { return Log().find(text) != std::string::npos; }
  // Waits until the log holds `text`.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds limit) const;
  // True while it runs and its last role line says it became the active replica.
  bool ActiveReplica() const;
  // Waits for the program to end on its own; its exit status, or -1 on time-out.
  int WaitForExit(std::chrono::milliseconds limit) { return process_.Wait(limit); }

 private:
  Service() = default;
  void start(std::vector<std::string> args, std::map<std::string, std::string> env = {});

  testing::TempDir dir_{"kestrune-e2e"};
  testing::ChildProcess process_;
};
}  // namespace kestrune::e2e
