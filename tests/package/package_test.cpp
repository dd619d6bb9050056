// The Debian package as an operator meets it: dpkg installs the programs, the
// unit, the configuration and the key's file, creates the system user and
// starts nothing; a reinstall keeps an edited configuration; a purge takes
// every file away. Needs root (dpkg); skipped otherwise, and where a kestrune
// package is installed already (the test would replace it).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace kestrune {
namespace {
namespace fs = std::filesystem;

const std::string kSource = KESTRUNE_SOURCE_DIR;
const std::string kPolicy = "/usr/sbin/policy-rc.d";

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

  const std::string unit = readFile("/lib/systemd/system/kestrune.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/kestrune -c /etc/kestrune/config.yaml\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nUser=kestrune\n"), std::string::npos) << unit;
  EXPECT_EQ(readFile("/etc/kestrune/config.yaml"), readFile(kSource + "/configs/config.yaml"));
  std::string conffiles;
  ASSERT_EQ(sh("dpkg-query -W -f='${Conffiles}' kestrune", &conffiles), 0);
  for (const char* file : {"/etc/kestrune/config.yaml ", "/etc/kestrune/kestrune.env "}) {
    EXPECT_NE(conffiles.find(file), std::string::npos) << conffiles;
  }

  const passwd* user = getpwnam("kestrune");
  ASSERT_NE(user, nullptr) << "the system user the unit runs as";
  EXPECT_LT(user->pw_uid, 1000u) << "a system user";
  const group* kestrune = getgrnam("kestrune");
  ASSERT_NE(kestrune, nullptr);
  struct stat env {};
  ASSERT_EQ(stat("/etc/kestrune/kestrune.env", &env), 0);
  EXPECT_EQ(env.st_mode & 07777, 0640u);
  EXPECT_EQ(env.st_uid, 0u);
  EXPECT_EQ(env.st_gid, kestrune->gr_gid);

  std::string depends;
  ASSERT_EQ(sh("dpkg-query -W -f='${Depends}' kestrune", &depends), 0);
  EXPECT_NE(depends.find("libgrpc++"), std::string::npos) << "found by dpkg-shlibdeps: " << depends;
  EXPECT_NE(depends.find("adduser"), std::string::npos) << depends;
  EXPECT_EQ(runningInstalled(), 0) << "the install started the service";

  // An operator's edit survives a reinstall of the package.
  std::ofstream("/etc/kestrune/config.yaml", std::ios::app) << "# edited by the operator\n";
  ASSERT_EQ(sh("dpkg -i " + deb + " 2>&1 </dev/null", &log), 0) << log;
  EXPECT_NE(readFile("/etc/kestrune/config.yaml").find("# edited by the operator\n"), std::string::npos);
  EXPECT_EQ(runningInstalled(), 0) << "the reinstall started the service";

  ASSERT_EQ(sh("dpkg --purge kestrune 2>&1", &log), 0) << log;
  EXPECT_FALSE(installed());
  for (const char* gone : {"/usr/bin/kestrune", "/usr/bin/kestrune-cron", "/usr/bin/config-seal", "/usr/bin/data-call",
                           "/lib/systemd/system/kestrune.service", "/etc/kestrune"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}
}  // namespace
}  // namespace kestrune
