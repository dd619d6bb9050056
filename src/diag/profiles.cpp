/*
 * Serves profiling data of the running process over HTTP: CPU profile, heap sample, thread stacks,
 * symbol names and command line, with an index page that links them. AddProfiles binds the routes,
 * and each handler fills the response itself, mostly through text(). The CPU profiler and the
 * stack slot exist once per process, so each has its own mutex: a second CPU profile is refused,
 * while a second stack dump waits its turn. Without the matching build flag, the CPU and heap
 * routes answer 501.
 */
#include "src/diag/profiles.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifdef KESTRUNE_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif
#ifdef KESTRUNE_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "src/base/printf.h"
#include "src/diag/bounded_server.h"

namespace kestrune::diag {
namespace {
// A profile reader posts every address of a profile at once, some 19 bytes each.
constexpr size_t kSymbolBodyBytes = kMaxBodyBytes;

void text(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

// Reads to the end of the stream instead of asking for a size, since files under /proc report
// none. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Finds only names in the dynamic symbol table. A name that does not demangle, such as a C
// function, is returned as it stands.
std::string symbolOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && plain != nullptr ? plain : info.dli_sname;
  // __cxa_demangle allocates with malloc, so the result needs free; null is harmless here.
  std::free(plain);
  return name;
}

// ---- CPU profile: the sampling profiler writes a file, handed over whole.
#ifdef KESTRUNE_HAVE_PROFILER
std::mutex cpu_mu;  // one profile at a time: the profiler is process-wide
#endif

void cpuProfile(const httplib::Request& req, httplib::Response& res, int max_seconds) {
#ifdef KESTRUNE_HAVE_PROFILER
  // Tried before the parameters are read, and never waited for: a second caller gets 409 at once
  // instead of queueing behind a long recording.
  std::unique_lock lock(cpu_mu, std::try_to_lock);
  if (!lock.owns_lock()) return text(res, 409, "another CPU profile is being recorded\n");
#endif
  int seconds = 30;
  if (req.has_param("seconds")) {
    try {
      seconds = std::stoi(req.get_param_value("seconds"));
    } catch (const std::exception&) {
      return text(res, 400, "seconds must be a whole number\n");
    }
  }
  if (seconds <= 0) return text(res, 400, "seconds must be positive\n");
  // A longer wish is shortened without an error: with a limit of 60, a request for 300 records 60
  // seconds.
  seconds = std::min(seconds, max_seconds);
#ifdef KESTRUNE_HAVE_PROFILER
  // A writable array, because mkstemp puts the chosen name in place of the X characters.
  char path[] = "/tmp/kestrune-cpu-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return text(res, 500, "cannot create the profile file\n");
  close(fd);
  if (ProfilerStart(path) == 0) {
    unlink(path);
    return text(res, 500, "the CPU profiler did not start\n");
  }
  // Blocks this request's thread while the profiler samples the process.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Must come before the file is read, since stopping writes out what is still buffered.
  ProfilerStop();
  std::string profile = readFile(path);
  unlink(path);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(profile), "application/octet-stream");
#else
  (void)seconds;
  text(res, 501, "this build has no CPU profiler\n");
#endif
}

// ---- Heap: the allocator's sample of live objects.
void heapProfile(httplib::Response& res) {
#ifdef KESTRUNE_HAVE_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  res.set_header("Content-Disposition", "attachment; filename=\"heap\"");
  res.set_content(std::move(sample), "application/octet-stream");
#else
  text(res, 501, "this build does not use tcmalloc: no heap sample\n");
#endif
}

// ---- Threads: each thread records its own stack in a signal handler.
constexpr int kMaxFrames = 64;
// Handshake with one thread at a time: tid names the thread that may write, and frames_taken stays
// -1 until its frames are complete. Frames are read only after that count has changed.
struct StackSlot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> frames_taken{-1};
  void* frames[kMaxFrames];
};
StackSlot slot;
std::mutex threads_mu;  // one dump at a time: one slot

// Runs on the signalled thread. A signal that arrives after the dump has moved on finds another
// tid, or 0, and writes nothing. errno is restored because the interrupted code may be about to
// read it.
void onStackSignal(int) {
  const int saved = errno;
  if (slot.tid.load() == static_cast<pid_t>(syscall(SYS_gettid))) {
    slot.frames_taken.store(backtrace(slot.frames, kMaxFrames));
  }
  errno = saved;
}

int stackSignal() {
  static const int sig = [] {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder outside any signal handler
    struct sigaction sa {};
    sa.sa_handler = onStackSignal;
    // Lets many interrupted system calls resume instead of failing with EINTR in unrelated code.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGRTMIN + 4, &sa, nullptr);
    return SIGRTMIN + 4;
  }();
  return sig;
}

void threadStacks(httplib::Response& res) {
  std::lock_guard lock(threads_mu);
  const int sig = stackSignal();
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* d = readdir(dir)) {
      if (d->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(d->d_name)));
    }
    closedir(dir);
  }
  std::sort(tids.begin(), tids.end());
  std::string out = base::Sprintf("threads: %d\n", tids.size());
  const pid_t pid = getpid();
  for (pid_t tid : tids) {
    std::string name = readFile(base::Sprintf("/proc/self/task/%d/comm", tid));
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += base::Sprintf("\nthread %d [%s]:\n", tid, name);
    // Cleared before tid admits the next thread, so the wait below cannot take the previous
    // thread's count for an answer.
    slot.frames_taken.store(-1);
    slot.tid.store(tid);
    // tgkill reaches exactly this thread; it fails if the thread has ended since the listing.
    if (syscall(SYS_tgkill, pid, tid, sig) != 0) {
      out += "  (gone)\n";
      continue;
    }
    // A thread that blocks the signal never answers; the wait is bounded.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (slot.frames_taken.load() < 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    const int n = slot.frames_taken.load();
    slot.tid.store(0);
    if (n < 0) {
      out += "  (no answer)\n";
      continue;
    }
    for (int i = 2; i < n; ++i) {  // skip the handler and the signal trampoline
      out += base::Sprintf("  %p %s\n", slot.frames[i], symbolOf(slot.frames[i]));
    }
  }
  text(res, 200, std::move(out));
}

// ---- Symbols: the reader posts "0xaddr+0xaddr..." and gets "0xaddr\tname" lines.
void symbols(const httplib::Request& req, httplib::Response& res) {
  // A profile reader first asks with GET; a number above zero tells it that lookup is available.
  if (req.method != "POST") return text(res, 200, "num_symbols: 1\n");
  std::string out;
  std::string body = req.body.empty() ? req.get_param_value("addresses") : req.body;
  std::replace(body.begin(), body.end(), '+', ' ');
  std::istringstream in(body);
  for (std::string word; in >> word;) {
    // A word that is not hexadecimal parses to 0 and is skipped: of "0x10+zz" only address 16 is
    // looked up. Addresses without a name get no line.
    const uintptr_t address = std::strtoull(word.c_str(), nullptr, 16);
    if (address == 0) continue;
    const std::string name = symbolOf(reinterpret_cast<const void*>(address));
    if (!name.empty()) out += base::Sprintf("0x%x\t%s\n", address, name);
  }
  text(res, 200, std::move(out));
}

std::string cmdline() {
  std::string raw = readFile("/proc/self/cmdline");
  // Each argument ends in a zero byte. Dropping the last one first gives one line per argument and
  // no empty line at the end.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', '\n');
  return raw + "\n";
}

std::string index(const std::string& base) {
  std::string out = "<html><head><title>" + base + "/</title></head><body>\n<h1>" + base + "/</h1>\n<ul>\n";
  const std::pair<const char*, const char*> links[] = {
      {"cmdline", "the command line"},
      {"profile?seconds=30", "CPU profile over 30 seconds (sampling profiler format)"},
      {"heap", "heap sample of live objects (needs TCMALLOC_SAMPLE_PARAMETER)"},
      {"threads", "one stack per thread"},
      {"symbol", "symbol lookup for profile readers"},
  };
  for (const auto& [path, what] : links) {
    out += base::Sprintf("<li><a href=\"%s/%s\">%s</a>: %s</li>\n", base, path, path, what);
  }
  return out + "</ul>\n</body></html>\n";
}
}  // namespace

// The base comes without a trailing slash, as each route adds its own. Handlers capture base and
// max_seconds by value because they outlive this call.
void AddProfiles(httplib::Server& server, const std::string& base, int max_seconds) {
  server.Get(base + "/", [base](const httplib::Request&, httplib::Response& res) {
    res.set_content(index(base), "text/html; charset=utf-8");
  });
  server.Get(base + "/cmdline", [](const httplib::Request&, httplib::Response& res) { text(res, 200, cmdline()); });
  server.Get(base + "/profile",
             [max_seconds](const httplib::Request& req, httplib::Response& res) { cpuProfile(req, res, max_seconds); });
  server.Get(base + "/heap", [](const httplib::Request&, httplib::Response& res) { heapProfile(res); });
  server.Get(base + "/threads", [](const httplib::Request&, httplib::Response& res) { threadStacks(res); });
  server.Get(base + "/symbol", symbols);
  server.Post(base + "/symbol", WithBody(kSymbolBodyBytes, symbols));
}
}  // namespace kestrune::diag
