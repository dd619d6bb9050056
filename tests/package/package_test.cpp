// The Debian package as an operator meets it: lintian finds nothing to say;
// dpkg installs the programs, the unit, the configuration and the key's file
// (secrets: 0640, group kestrune), creates the system user and starts nothing;
// the installed program runs as that user with the installed configuration
// against real servers; a reinstall keeps an edited configuration, takes a
// 0644 mode to 0640 and keeps a stricter one; a purge takes every file away.
// Needs root (dpkg); skipped otherwise, and where a kestrune package is
// installed already (the test would replace it).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/stack.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace kestrune {
namespace {
namespace fs = std::filesystem;

using namespace std::chrono_literals;

const std::string kSource = KESTRUNE_SOURCE_DIR;
const std::string kPolicy = "/usr/sbin/policy-rc.d";
const std::string kConfig = "/etc/kestrune/config.yaml";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command line; its status, its output in `out`.
int sh(const std::string& line, std::string* out = nullptr) {
  return testing::RunCommand({"sh", "-c", line}, out, {{"DEBIAN_FRONTEND", "noninteractive"}});
}

bool installed() {
  std::string status;
  return sh("dpkg-query -W -f='${Status}' kestrune 2>/dev/null", &status) == 0 &&
         status.find("installed") != std::string::npos && status.find("not-installed") == std::string::npos;
}

// Processes running the installed program: the package must start none.
int runningInstalled() {
  int n = 0;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(proc.path() / "exe", error) == "/usr/bin/kestrune") ++n;
  }
  return n;
}

// While it lives, service starts by maintainer scripts are refused, unless a
// policy of the machine's own already stands (then it is left as it is).
class ForbidStarts {
 public:
  ForbidStarts() {
    if (fs::exists(kPolicy)) return;
    std::ofstream(kPolicy) << "#!/bin/sh\n# written by kestrune_package_test\nexit 101\n";
    fs::permissions(kPolicy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    created_ = true;
  }
  ~ForbidStarts() {
    if (created_) fs::remove(kPolicy);
  }

 private:
  bool created_ = false;
};

// Purges the package when the test ends, however it ends.
struct PurgeAtEnd {
  ~PurgeAtEnd() { sh("dpkg --purge kestrune >/dev/null 2>&1"); }
};

struct Mode {
  unsigned bits = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Mode&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Mode& m) {
  return out << std::oct << "0" << m.bits << std::dec << " " << m.uid << ":" << m.gid;
}
Mode modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}
void setMode(const std::string& path, const Mode& m) {
  ASSERT_EQ(chown(path.c_str(), m.uid, m.gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), m.bits), 0) << path;
}

// The installed program as the unit starts it, as far as this machine allows
// without systemd: as user and group kestrune (with its supplementary groups),
// no capabilities, no new privileges, in the unit's working directory.
class InstalledService {
 public:
  explicit InstalledService(const std::string& log)
      : process_({"setpriv", "--reuid=kestrune", "--regid=kestrune", "--init-groups", "--no-new-privs",
                  "--bounding-set=-all", "--inh-caps=-all", "/usr/bin/kestrune", "-c", kConfig},
                 log, {}, "/var/lib/kestrune") {}
  testing::ChildProcess& process() { return process_; }
  std::string Log() const { return readFile(process_.log_file()); }
  // The real and effective user of the running program, from /proc.
  std::string Uids() const {
    std::istringstream status(readFile("/proc/" + std::to_string(process_.pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) return line;
    }
    return "";
  }

 private:
  testing::ChildProcess process_;
};

// The stack's servers and a platform with one flow that fires every second.
e2e::Stack& stack() {
  static e2e::Stack shared({{"projects", {{{"id", "p1"}, {"name", "p1"}, {"status", true}}}},
                            {"data", {{"p1", {{"flow", {e2e::EverySecondFlow("tick")}}}}}}});
  return shared;
}

// "Overall exposure level for kestrune.service: 1.2 OK" -> 1.2; -1 if absent.
double exposure(const std::string& report) {
  std::smatch m;
  static const std::regex line(R"(Overall exposure level for kestrune\.service: ([0-9]+\.[0-9]+))");
  return std::regex_search(report, m, line) ? std::stod(m[1]) : -1;
}

TEST(PackageTest, InstallsStartsNothingKeepsTheConfigurationAndPurgesClean) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
  if (installed()) GTEST_SKIP() << "a kestrune package is installed on this machine already";
  testing::TempDir out("kestrune-package");
  std::string deb;
  ASSERT_EQ(
      sh(kSource + "/scripts/package --no-build --build-dir " + KESTRUNE_BUILD_DIR + " --out " + out.path(), &deb), 0)
      << deb;
  deb = deb.substr(0, deb.find_last_not_of('\n') + 1);
  deb = deb.substr(deb.find_last_of('\n') + 1);
  EXPECT_EQ(fs::path(deb).filename(), std::string("kestrune_") + (KESTRUNE_VERSION + 1) + "_amd64.deb");

  // Neither an error nor a warning; overrides carry their reason in deploy/debian/lintian-overrides.
  if (!testing::FindProgram("lintian").empty()) {
    std::string said;
    const int status = sh("lintian --fail-on error,warning " + deb + " 2>&1", &said);
    EXPECT_EQ(status, 0) << said;
    EXPECT_FALSE(std::regex_search(said, std::regex("(^|\n)[EW]: "))) << said;
  }

  ForbidStarts forbid;
  PurgeAtEnd purge;
  std::string log;
  ASSERT_EQ(sh("dpkg -i " + deb + " 2>&1", &log), 0) << log;

  std::string version;
  EXPECT_EQ(sh("/usr/bin/kestrune --version", &version), 0);
  EXPECT_EQ(version, std::string(KESTRUNE_VERSION) + "\n");
  std::string described;
  EXPECT_EQ(sh("/usr/bin/kestrune-cron describe '0 0 12 * * ?'", &described), 0) << described;
  EXPECT_FALSE(described.empty());
  for (const char* tool : {"/usr/bin/config-seal", "/usr/bin/data-call"}) {
    EXPECT_EQ(access(tool, X_OK), 0) << tool;
  }
  EXPECT_FALSE(fs::exists("/usr/bin/platform-sim")) << "a test tool";
  for (const char* page : {"kestrune", "kestrune-cron", "config-seal", "data-call"}) {
    std::string text;
    EXPECT_EQ(sh(std::string("zcat /usr/share/man/man1/") + page + ".1.gz", &text), 0) << page;
    EXPECT_NE(text.find(".SH NAME"), std::string::npos) << text;
  }
  EXPECT_NE(readFile("/usr/share/doc/kestrune/copyright").find("Upstream-Name: kestrune"), std::string::npos);
  std::string changelog;
  EXPECT_EQ(sh("zcat /usr/share/doc/kestrune/changelog.gz", &changelog), 0);
  EXPECT_TRUE(changelog.starts_with(std::string("kestrune (") + (KESTRUNE_VERSION + 1) + ") "))
      << "the latest entry is the package's version: " << changelog.substr(0, 80);

  const std::string unit = readFile("/lib/systemd/system/kestrune.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/kestrune -c /etc/kestrune/config.yaml\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nUser=kestrune\n"), std::string::npos) << unit;
  // Restarted for as long as a server is away at start-up, never on status 2.
  for (const char* line : {"\nStartLimitIntervalSec=0\n", "\nRestart=on-failure\n", "\nRestartPreventExitStatus=2\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  if (!testing::FindProgram("systemd-analyze").empty()) {
    std::string report;
    sh("systemd-analyze security --offline=true /lib/systemd/system/kestrune.service 2>&1", &report);
    const double level = exposure(report);
    EXPECT_GE(level, 0) << report;
    EXPECT_LE(level, 2.0) << report;
  }

  EXPECT_EQ(readFile(kConfig), readFile(kSource + "/configs/config.yaml"));
  std::string conffiles;
  ASSERT_EQ(sh("dpkg-query -W -f='${Conffiles}' kestrune", &conffiles), 0);
  for (const char* file : {"/etc/kestrune/config.yaml ", "/etc/kestrune/kestrune.env "}) {
    EXPECT_NE(conffiles.find(file), std::string::npos) << conffiles;
  }

  const passwd* user = getpwnam("kestrune");
  ASSERT_NE(user, nullptr) << "the system user the unit runs as";
  EXPECT_LT(user->pw_uid, 1000u) << "a system user";
  const uid_t kestrune_uid = user->pw_uid;
  const group* kestrune = getgrnam("kestrune");
  ASSERT_NE(kestrune, nullptr);
  const gid_t kestrune_gid = kestrune->gr_gid;
  // Passwords and keys: root and the service's group only.
  const Mode secret{0640, 0, kestrune_gid};
  EXPECT_EQ(modeOf(kConfig), secret);
  EXPECT_EQ(modeOf("/etc/kestrune/kestrune.env"), secret);

  std::string depends;
  ASSERT_EQ(sh("dpkg-query -W -f='${Depends}' kestrune", &depends), 0);
  EXPECT_NE(depends.find("libgrpc++"), std::string::npos) << "found by dpkg-shlibdeps: " << depends;
  EXPECT_NE(depends.find("adduser"), std::string::npos) << depends;
  EXPECT_EQ(runningInstalled(), 0) << "the install started the service";

  // The installed program, as user kestrune, reads the installed configuration
  // (rewritten in place: its mode and owners stay) and fires the flow.
  std::ofstream(kConfig, std::ios::trunc) << stack().ServiceConfig().dump(2) << "\n";
  ASSERT_EQ(modeOf(kConfig), secret);
  // The unit's StateDirectory=, which systemd would make.
  fs::create_directories("/var/lib/kestrune");
  setMode("/var/lib/kestrune", {0750, kestrune_uid, kestrune_gid});
  testing::TempDir logs("kestrune-package-log");
  {
    InstalledService service(logs.path() + "/kestrune.log");
    const bool fired = testing::Eventually([] { return !stack().RunsPerSecond("p1").empty(); }, 30s, 100ms);
    const std::string uid = std::to_string(kestrune_uid);
    EXPECT_EQ(service.Uids(), "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_TRUE(fired) << service.Log();
    ASSERT_TRUE(service.process().Signal(SIGTERM));
    EXPECT_EQ(service.process().Wait(20s), 0) << service.Log();
  }
  {
    // A configuration only root can read: the same start fails at reading it.
    setMode(kConfig, {0600, 0, 0});
    InstalledService service(logs.path() + "/unreadable.log");
    EXPECT_EQ(service.process().Wait(20s), 1) << service.Log();
    EXPECT_NE(service.Log().find("config local load err, open /etc/kestrune/config.yaml: permission denied"),
              std::string::npos)
        << service.Log();
  }

  // An operator's edit survives a reinstall of the package, and a file an
  // earlier package left readable by all (0644 root:root) becomes 0640.
  std::ofstream(kConfig, std::ios::app) << "# edited by the operator\n";
  setMode(kConfig, {0644, 0, 0});
  ASSERT_EQ(sh("dpkg -i " + deb + " 2>&1 </dev/null", &log), 0) << log;
  EXPECT_NE(readFile(kConfig).find("# edited by the operator\n"), std::string::npos);
  EXPECT_EQ(modeOf(kConfig), secret);
  EXPECT_EQ(runningInstalled(), 0) << "the reinstall started the service";

  // A stricter mode of the operator's stays (the group root still becomes kestrune).
  setMode(kConfig, {0600, 0, 0});
  ASSERT_EQ(sh("dpkg -i " + deb + " 2>&1 </dev/null", &log), 0) << log;
  EXPECT_EQ(modeOf(kConfig), (Mode{0600, 0, kestrune_gid}));
  EXPECT_NE(readFile(kConfig).find("# edited by the operator\n"), std::string::npos);

  ASSERT_EQ(sh("dpkg --purge kestrune 2>&1", &log), 0) << log;
  EXPECT_FALSE(installed());
  for (const char* gone : {"/usr/bin/kestrune", "/usr/bin/kestrune-cron", "/usr/bin/config-seal", "/usr/bin/data-call",
                           "/lib/systemd/system/kestrune.service", "/etc/kestrune", "/var/lib/kestrune",
                           "/usr/share/doc/kestrune", "/usr/share/man/man1/kestrune.1.gz"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}
}  // namespace
}  // namespace kestrune
