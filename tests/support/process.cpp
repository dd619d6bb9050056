/*
 * Gives the test servers their building blocks: temporary folders, free ports, program lookup and
 * child processes. RunCommand and ChildProcess both launch through spawn; the first collects
 * output through a pipe and waits, the second leaves the child running with its output in a log
 * file. In ChildProcess a positive pid_ stands for a child not yet reaped. Running, Wait and Stop
 * set it to -1 once they have collected the exit status, so that a reused pid is not signalled by
 * mistake.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X in place, so the
  // string then holds the real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  const std::string full = path_ + "/" + name;
  // Lets `name` contain subfolders, such as "conf/a.txt".
  fs::create_directories(fs::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

// Binds to port 0 so that the kernel picks a free port, then closes the socket so that the server
// can bind it. `given` remembers the ports handed out, so one process doesn't get the same port
// twice.
int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    // Keep clear of ports that a server may derive from ours (port+10000 for cluster buses).
    if (port > 0 && port < 55000 && given.insert(port).second) return port;
  }
  throw std::runtime_error("no free port");
}

// Tries a connection about every 50 ms and returns at the first success. A zero timeout returns
// false without trying.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string FindProgram(const std::string& name) {
  // A name with a slash is taken as a path and returned unchecked.
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Server programs often live in folders missing from a user's PATH; these are searched last.
  path += ":/usr/sbin:/sbin:/usr/lib/rabbitmq/bin";
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    const std::string full = dir + "/" + name;
    if (!dir.empty() && access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

namespace {
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_file,
            const std::map<std::string, std::string>& env, const std::string& cwd, int out_pipe) {
  // Looked up before the fork, so a missing program is an exception in the parent rather than an
  // exit status.
  const std::string program = FindProgram(argv.at(0));
  if (program.empty()) throw std::runtime_error("program not found: " + argv[0]);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  // Child: its own process group, so stray grandchildren can be found; output to the log.
  setpgid(0, 0);
  // The child leaves with _exit, which skips the exit handlers and stream buffers copied from the
  // parent.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  int fd = -1;
  if (out_pipe >= 0) {
    fd = out_pipe;
  } else if (!log_file.empty()) {
    fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    fd = open("/dev/null", O_WRONLY);
  }
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  // A program that reads its input gets end of file instead of waiting on the terminal.
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv needs a null pointer after the last argument.
  args.push_back(nullptr);
  execv(program.c_str(), args.data());
  // Reached only when execv fails; 127 is also what a shell reports for a command it can't find.
  _exit(127);
}

// Folds a wait status into one number as shells do: exit 3 gives 3, death by SIGKILL (9) gives 128
// + 9 = 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

// Returns -1 when the command could not be launched. Output is appended, so text already in
// `output` stays. There is no time limit here; the command has to end by itself.
int RunCommand(const std::vector<std::string>& argv, std::string* output,
               const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid;
  try {
    pid = spawn(argv, "", env, "", fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  // While the parent kept this write end open, the read loop would not see end of file.
  close(fds[1]);
  char buf[4096];
  // Drains the pipe before waitpid, even without `output`: a child facing a full pipe would block
  // and not exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return decode(status);
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string log_file, std::map<std::string, std::string> env,
                           std::string cwd)
    : log_file_(std::move(log_file)) {
  pid_ = spawn(argv, log_file_, env, cwd, -1);
}

ChildProcess::~ChildProcess() { Stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), log_file_(std::move(other.log_file_)), status_(other.status_) {
  // The source gives up the child, so its destructor doesn't stop it.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the child held so far. The one being assigned is already running at this point.
    Stop();
    pid_ = other.pid_;
    log_file_ = std::move(other.log_file_);
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

// Also reaps: when the child has ended, its status is stored and pid_ cleared, despite the const.
// WNOHANG makes waitpid return 0 while the child lives, and a child halted by SIGSTOP still counts
// as running.
bool ChildProcess::Running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    auto* self = const_cast<ChildProcess*>(this);
    self->status_ = decode(status);
    self->pid_ = -1;
    return false;
  }
  return r == 0;
}

namespace {
// True once every thread of `pid` is stopped: kill(SIGSTOP) returns before the
// other cores' threads have stopped, and one may still answer a request.
bool allStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return true;  // gone: nothing answers
  bool stopped = true;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself contain spaces or brackets, so the last ')' counts. In
    // "12 (etcd) T 1" the state letter is two characters after it.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T' && line[close + 2] != 't') {
      stopped = false;
    }
  }
  closedir(dir);
  return stopped;
}
}  // namespace

bool ChildProcess::Signal(int signal) const {
  if (!Running() || kill(pid_, signal) != 0) return false;
  // Waits up to 5 seconds for the threads to halt; the result is true even if that time runs out,
  // as the signal was sent.
  if (signal == SIGSTOP) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!allStopped(pid_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// Returns the exit status, or -1 when time runs out. The child is checked before the clock, so a
// zero timeout still notices one that has ended.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

// Asks with SIGTERM, then forces with SIGKILL after `grace`. A child halted by SIGSTOP doesn't act
// on SIGTERM, so it takes the second way. Calling it again returns the stored status.
int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  if (!Running()) return status_;
  kill(pid_, SIGTERM);
  // pid_ is tested too, because a reaped child can have a decoded status of -1, which looks like a
  // timeout.
  if (Wait(grace) >= 0 || pid_ <= 0) return status_;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = decode(status);
  pid_ = -1;
  return status_;
}

std::string ChildProcess::LogTail(size_t bytes) const {
  std::ifstream in(log_file_, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With `bytes` 4, a log of 10 bytes gives the substring from 6; a shorter log comes back whole
  // and a missing file as an empty string.
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}
}  // namespace kestrune::testing
