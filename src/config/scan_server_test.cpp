// The second pass against a real etcd: precedence of centre, file and
// environment, its failures, authentication, and that no connection outlives a pass.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "src/config/app.h"
#include "src/config/decrypt.h"
#include "src/config/scan.h"
#include "src/config/store.h"
#include "src/etcd/client.h"
#include "src/util/aaes/aes.h"
#include "tests/support/etcd_server.h"
#include "tests/support/scoped_env.h"

namespace kestrune::config {
namespace {
using testing::EtcdServer;
using testing::ScopedEnv;
using testing::TempDir;

// A view of a literal, so data() ends in a NUL and can be given to ScopedEnv as a C string.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// This process's established TCP connections to 127.0.0.1:port.
int connectionsTo(int port) {
  // The kernel's TCP tables list sockets of other processes too, so the inodes behind this
  // process's own descriptors are gathered first and used as a filter.
  std::set<std::string> inodes;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(fds)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink writes no terminating NUL; the zeroed buffer and the size less one guarantee it.
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:[")) {
        // For "socket:[12345]", 14 characters long, this skips 8 and takes 14 - 9 = 5, leaving
        // "12345".
        inodes.insert(std::string(target + 8, std::strlen(target) - 9));
      }
    }
    closedir(fds);
  }
  char remote_port[8];
  // The tables show ports as four upper-case hex digits, so 2379 becomes ":094B". Without the zero
  // padding the suffix would not match.
  std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
  int count = 0;
  // gRPC uses dual-stack sockets, so IPv4 peers may show up in tcp6 as mapped addresses.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // header
    while (std::getline(tcp, line)) {
      // The fields are split at blanks; the two queue sizes are joined by a colon and so count as
      // one, as do the timer's parts, which makes the inode the tenth.
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State "01" is an established connection, so sockets that are already closing are not
      // counted.
      if (state == "01" && remote.ends_with(remote_port) && inodes.count(inode)) ++count;
    }
  }
  return count;
}

// gRPC closes sockets on its own threads after the channel goes: give it a moment.
int connectionsLeft(int port) {
  // Waits at most 50 times 100 ms, about 5 seconds, then counts afresh, so a connection that
  // really stays open is still reported.
  for (int i = 0; i < 50 && connectionsTo(port) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return connectionsTo(port);
}

// One etcd server, filled once, serves every test of the suite, and each test picks its data by
// key prefix. The settings store is shared by the whole process and is reset around each test,
// because passes merge into it and would otherwise see the values of an earlier test.
class ScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new EtcdServer();
    const std::string sealed = "AES(" + *aaes::Encrypt("redis-pass", kKey) + ")";
    server_->Put("/kestrune/config/app.json",
                 R"({"ServerName": "centre", "RunMode": "centre", "Version": "centre",
                     "Log": {"Level": 2, "Format": "json"}, "Redis": {"Password": ")" +
                     sealed + R"("}})");
    server_->Put("/kestrune/config/extra.yaml", "Root: {UserName: admin}\n");
    // Begins with "/kestrune/config" but not with "/kestrune/config/", so a read with the trailing
    // slash must not pick it up.
    server_->Put("/kestrune/configuration.yaml", "ServerName: outside-the-prefix\n");
    server_->Put("/bad/x.toml", "a = 1");
    server_->Put("/badjson/a.json", "{");
    server_->Put("/textsec/a.json", R"({"Log": "x"})");
    // The delimiter x is needed because the text itself contains )" after AES(, which would end a
    // plain raw string.
    server_->Put("/aes/a.json", R"x({"Redis": {"Password": "AES()"}})x");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { Settings().Reset(); }
  void TearDown() override { Settings().Reset(); }

  EtcdSection etcdConfig() const {
    EtcdSection cfg;
    cfg.Endpoints = {server_->Endpoint()};
    cfg.DialTimeout = 5;
    return cfg;
  }

  static EtcdServer* server_;
  TempDir dir_;
};
EtcdServer* ScanTest::server_ = nullptr;

// First in this file: the death test forks, and a fork is only safe before
// gRPC has started threads in this process (ctest runs each test alone anyway).
TEST_F(ScanTest, EndpointsWithoutAPrefixEndTheProcessWithOne) {
  // Endpoints are set but EtcdConfig is not, so the second pass runs with an empty key prefix.
  const std::string file =
      dir_.WriteFile("config.yaml", "App: {Etcd: {Endpoints: [\"" + server_->Endpoint() + "\"], DialTimeout: 5}}\n");
  EXPECT_EXIT(MustLoad(file), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} get etcd config err, path invalid\n$");
}

TEST_F(ScanTest, FileBeatsCentreAndEnvironmentBeatsFile) {
  ScopedEnv key("KESTRUNE_CONFIG_KEY", kKey.data());
  // The second pass removes the underscore and sees "Version", which then beats the "Version:
  // file" of the file.
  ScopedEnv version("_Version", "env");
  ScopedEnv run_mode("RunMode", "env");
  // Both passes read this file. The first takes what lies under App, including the etcd endpoint
  // and prefix the second needs; the second takes the top-level keys, so "file" replaces
  // "first-pass" as the server name.
  const std::string file =
      dir_.WriteFile("config.yaml",
                     "App:\n  EtcdConfig: /kestrune/config/\n  ServerName: first-pass\n  Log: {Output: stderr}\n"
                     "  Etcd: {Endpoints: [\"" +
                         server_->Endpoint() +
                         "\"], DialTimeout: 5}\n"
                         "ServerName: file\nVersion: file\n");
  AppConfig conf;
  auto loaded = Load(file, conf);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(conf.App.ServerName, "file");
  EXPECT_EQ(conf.App.Version, "env");
  EXPECT_EQ(conf.App.RunMode, "env");
  // Level and Format are set only in the centre, so the sections are merged member by member with
  // what the first pass left in place.
  EXPECT_EQ(conf.App.Log.Level, 2);
  EXPECT_EQ(conf.App.Log.Format, "json");
  EXPECT_EQ(conf.App.Log.Output, "stderr");  // first pass only: kept
  EXPECT_EQ(conf.App.Redis.Password, "redis-pass");
  EXPECT_EQ(conf.App.Root.UserName, "admin");
  // The store finds the section and its member by lower-case names although the source wrote Root
  // and UserName.
  EXPECT_EQ(Settings().Section("root")["username"], "admin");
  EXPECT_EQ(connectionsLeft(server_->ClientPort()), 0);
}

TEST_F(ScanTest, ReportsEachFailureAndClosesTheConnection) {
  struct Case {
    std::string etcd_key, error;
  };
  // Each row stops at a different step: opening the source, choosing a format, parsing, decoding,
  // decrypting. The first leaves Scan through its early return, which has to close the connection
  // itself. The last has no "config ..." prefix because decrypt errors are passed on unwrapped.
  const Case cases[] = {
      {"", "get etcd config err, path invalid"},
      {"/bad/", "config load err, unsupported key: /bad/x.toml format: toml"},
      {"/badjson/", "config load err, [json.exception.parse_error"},
      {"/textsec/", "config decode err, Log: expected a section, got a text"},
      {"/aes/", "解析密码错误,加密字符串错误！"},
  };
  {
    // The probe sees an open connection, so a zero below means closed.
    auto probe = etcd::NewConn(etcdConfig(), base::ProcessExecutor());
    ASSERT_TRUE(probe.has_value());
    EXPECT_GE(connectionsTo(server_->ClientPort()), 1);
  }
  ScopedEnv key("KESTRUNE_CONFIG_KEY", kKey.data());
  for (const Case& c : cases) {
    // The record is new for each row but the store is not reset. "/textsec/" merges its text Log
    // before decoding fails; "/aes/" may follow it because it fails before the store is touched. A
    // row added after it that gets as far as decoding may still meet that Log.
    Config conf;
    auto scanned = Scan(dir_.path(), c.etcd_key, etcdConfig(), conf);
    ASSERT_FALSE(scanned.has_value()) << c.etcd_key;
    // Only the start is compared, since the JSON library adds its own details to the parse error.
    EXPECT_TRUE(scanned.error().Text().starts_with(c.error)) << scanned.error().Text();
    EXPECT_EQ(connectionsLeft(server_->ClientPort()), 0) << c.etcd_key;
  }
}

TEST_F(ScanTest, AnUnreachableCentreFailsAfterTheDialTimeout) {
  EtcdSection cfg;
  // Nothing is expected to listen on this port, so the dial can end only by its one-second limit.
  cfg.Endpoints = {"127.0.0.1:" + std::to_string(testing::FreePort())};
  cfg.DialTimeout = 1;
  Config conf;
  auto scanned = Scan(dir_.path(), "/kestrune/config/", cfg, conf);
  ASSERT_FALSE(scanned.has_value());
  // The expiry keeps its identity and names where it happened.
  EXPECT_EQ(scanned.error().Text(), "etcd " + cfg.Endpoints[0] + ": context deadline exceeded");
  EXPECT_TRUE(scanned.error().Is(base::ErrDeadlineExceeded()));
}

// Uses its own server, started with a password, and not the fixture, so it has to reset the store
// by hand.
TEST(ScanAuthTest, ReadsTheCentreWithCredentials) {
  EtcdServer server("root-pw");
  server.Put("/auth/app.json", R"({"ServerName": "guarded"})");
  Settings().Reset();
  EtcdSection cfg;
  cfg.Endpoints = {server.Endpoint()};
  cfg.DialTimeout = 5;
  Config anonymous;
  // Connecting without a user succeeds and the first read is refused, hence "config load err". The
  // centre is the first source, so its error is returned and the missing directory is not what
  // gets reported.
  auto refused = Scan("/nonexistent-dir-is-not-read-first", "/auth/", cfg, anonymous);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "config load err, etcdserver: user name is empty");

  TempDir dir;
  cfg.Username = "root";
  cfg.Password = "root-pw";
  Config conf;
  auto scanned = Scan(dir.path(), "/auth/", cfg, conf);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Text();
  EXPECT_EQ(conf.ServerName, "guarded");
  Settings().Reset();
}
}  // namespace
}  // namespace kestrune::config
