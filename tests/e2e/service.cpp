/*
 * Runs the program as a child process in a folder of its own and judges its state from its log.
 * Both factories put their files in the folder before start() launches the child there, and the
 * log queries reread kestrune.log in full on each call, so no position is kept between them.
 */
#include "tests/e2e/service.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/eventually.h"

namespace kestrune::e2e {

std::unique_ptr<Service> Service::WithConfig(const nlohmann::json& config, std::map<std::string, std::string> env) {
  auto service = std::unique_ptr<Service>(new Service());
  service->start({"-c", service->dir_.WriteFile("config.json", config.dump(2))}, std::move(env));
  return service;
}

std::unique_ptr<Service> Service::WithArgs(std::vector<std::string> args,
                                           const std::map<std::string, std::string>& files) {
  auto service = std::unique_ptr<Service>(new Service());
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories(std::filesystem::path(service->dir() + "/" + path).parent_path());
    service->dir_.WriteFile(path, content);
  }
  service->start(std::move(args));
  return service;
}

void Service::start(std::vector<std::string> args, std::map<std::string, std::string> env) {
  // Benchmarks compare builds: KESTRUNE_BIN names another program to run.
  const char* other = std::getenv("KESTRUNE_BIN");
  // The program's path goes in front of the arguments as argv[0]; an empty KESTRUNE_BIN counts as
  // unset.
  args.insert(args.begin(), other != nullptr && *other != '\0' ? other : KESTRUNE_BIN);
  process_ = testing::ChildProcess(std::move(args), dir() + "/kestrune.log", std::move(env), dir());
}

std::string Service::Log() const {
  std::ifstream in(dir() + "/kestrune.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Service::ActiveReplica() const {
  const std::string log = Log();
  const size_t up = log.rfind("本副本成为活动副本"), down = log.rfind("本副本转为备用副本");
  // The later role line wins: active at offset 100 and standby at 400 gives false, and a new
  // active line at 700 gives true again.
  return process_.Running() && up != std::string::npos && (down == std::string::npos || down < up);
}

bool Service::WaitForLog(std::string_view text, std::chrono::milliseconds limit) const {
  return testing::Eventually([&] { return LogHas(text); }, limit, kPoll);
}
}  // namespace kestrune::e2e
