// Test support: child processes, free loopback ports and temporary folders.
// Servers started for tests are ended by pid when their handle goes away,
// also when the test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kestrune::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kestrune");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago. Ports handed out by this
// process are never handed out twice.
int FreePort();
// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Runs a command to completion; returns its exit status (-1 if it could not run).
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::map<std::string, std::string>& env = {});
// The absolute path of a program on PATH (or /usr/sbin, /usr/lib/...), or "".
std::string FindProgram(const std::string& name);

// A child process started with argv (argv[0] found on PATH), extra environment
// variables and its output appended to log_file. Ended with SIGTERM, then
// SIGKILL after a grace period, on Stop() or destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(std::vector<std::string> argv, std::string log_file, std::map<std::string, std::string> env = {},
               std::string cwd = "");
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  bool Running() const;
  pid_t pid() const { return pid_; }
  // Sends `signal` to the process; returns false when it is not running.
  // SIGSTOP returns once every thread has stopped (at most 5 s).
  bool Signal(int signal) const;
  // Ends the process and reaps it; returns its exit status (128+signal if killed).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for the process to exit on its own; returns its status, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  // The tail of the log file, for failure messages.
  std::string LogTail(size_t bytes = 4000) const;
  const std::string& log_file() const { return log_file_; }

 private:
  pid_t pid_ = -1;
  std::string log_file_;
  int status_ = -1;
};
}  // namespace kestrune::testing
