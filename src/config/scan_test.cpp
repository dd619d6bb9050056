/*
 * Runs ScanFile and Scan against files in a temporary directory and variables set in the process
 * environment, then checks the decoded record, the error text and the process-wide settings store.
 * The fixture empties that store around each test, because a scan leaves its merged tree there and
 * the next test would merge on top of it. Variables are set through scoped objects, which have to
 * stay alive until the scan has run.
 */
#include "src/config/scan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/config/store.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace kestrune::config {
namespace {
using testing::ScopedEnv;
using testing::TempDir;

class ScanFileTest : public ::testing::Test {
 protected:
  // The store is one object for the whole process and a merge only adds or replaces keys, so old
  // keys would still show up in Section() and All().
  void SetUp() override { Settings().Reset(); }
  void TearDown() override { Settings().Reset(); }
  TempDir dir_;
};

TEST_F(ScanFileTest, MergesADirectoryInNameOrderSkippingDotFiles) {
  // Both files set App.ServerName and b.json is merged after a.yaml, so "from-b" wins. RunMode and
  // Log.Level are absent from b.json and survive from a.yaml.
  dir_.WriteFile("a.yaml", "App:\n  ServerName: from-a\n  RunMode: release\n  Log: {Level: 4}\n");
  dir_.WriteFile("b.json", R"({"App": {"ServerName": "from-b"}, "Html": "h"})");
  dir_.WriteFile(".hidden.yaml", "App: {RunMode: hidden}\n");
  // A directory with a file-like name: it has to be skipped, not opened as YAML.
  std::filesystem::create_directory(dir_.path() + "/sub.yaml");
  AppConfig got;
  auto scanned = ScanFile(dir_.path(), got);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Text();
  EXPECT_EQ(got.App.ServerName, "from-b");
  EXPECT_EQ(got.App.RunMode, "release");
  EXPECT_EQ(got.App.Log.Level, 4);
  EXPECT_EQ(got.Html, "h");
  // Section folds its own path, but the returned tree has lower-case keys, so the member must be
  // spelled "servername".
  EXPECT_EQ(Settings().Section("app")["servername"], "from-b");
}

TEST_F(ScanFileTest, TheEnvironmentOverridesTheFileUnderDottedNames) {
  const std::string file = dir_.WriteFile("config.yaml", "App:\n  RunMode: release\n  Redis: {Addrs: [x]}\n");
  ScopedEnv run_mode("App.RunMode", "debug");
  // The variable is one text in the tree and replaces the list [x] whole; the two expected
  // elements come from splitting it at the comma afterwards.
  ScopedEnv addrs("App.Redis.Addrs", "a,b");
  // Without a dot the name lands at the top level beside App, so App.RunMode stays "debug".
  ScopedEnv top_level("RunMode", "ignored-in-the-first-pass");
  ScopedEnv list("App.Etcd.Endpoints", "ENC(aDE6MQ==)");
  AppConfig got;
  ASSERT_TRUE(ScanFile(file, got).has_value());
  EXPECT_EQ(got.App.RunMode, "debug");
  EXPECT_TRUE(got.IsDebugMode());
  EXPECT_EQ(got.App.Redis.Addrs, (TextList{"a", "b"}));
  EXPECT_EQ(got.App.Etcd.Endpoints, TextList{"h1:1"});
}

TEST_F(ScanFileTest, ReportsEachFailureWithItsStep) {
  const std::string missing = dir_.path() + "/missing.yaml";
  const std::string bad_dir = dir_.path() + "/bad";
  std::filesystem::create_directory(bad_dir);
  // A dangling link is not a directory, so the listing keeps its name and the open then fails.
  // This gives a read failure inside a directory without relying on file permissions.
  std::filesystem::create_symlink(dir_.path() + "/nowhere", bad_dir + "/a.yaml");
  struct Case {
    std::string path;
    std::string error;
  };
  // The expected texts are prefixes, since parser messages go on with details. Their first words
  // name the step: "config local load err" for reading, "config decode err" for filling the
  // record.
  const Case cases[] = {
      {dir_.WriteFile("config.toml", "a = 1"), "config local load err, unsupported key: config.toml format: toml"},
      {dir_.WriteFile("config.yml", "a: 1"), "config local load err, unsupported key: config.yml format: yml"},
      {missing, "config local load err, open " + missing + ": no such file or directory"},
      {bad_dir, "config local load err, open " + bad_dir + "/a.yaml: no such file or directory"},
      {dir_.WriteFile("bad.yaml", "App: [x\n"), "config local load err, yaml: yaml-cpp: error at line 2, column 1"},
      {dir_.WriteFile("bad.json", "{\"App\": }"), "config local load err, [json.exception.parse_error.101]"},
      {dir_.WriteFile("text.yaml", "App: just text\n"), "config decode err, App: expected a section, got a text"},
      {dir_.WriteFile("level.yaml", "App: {Log: {Level: high}}\n"),
       "config decode err, App.Log.Level: expected an integer, got a text"},
  };
  for (const Case& c : cases) {
    Settings().Reset();
    AppConfig got;
    auto scanned = ScanFile(c.path, got);
    ASSERT_FALSE(scanned.has_value()) << c.path;
    EXPECT_TRUE(scanned.error().Text().starts_with(c.error)) << scanned.error().Text();
  }
}

TEST_F(ScanFileTest, StrangeEnvironmentNamesNeverBreakLoading) {
  const std::string file = dir_.WriteFile("config.yaml", "App: {ServerName: svc}\n");
  // Splitting at every dot gives five parts, "", "", "a", "" and "", so sections with empty names
  // must be accepted.
  ScopedEnv dots("..a..", "1");
  // Neither the name nor the value is valid UTF-8. A tree can hold such bytes, but a strict dump()
  // of it would throw.
  ScopedEnv bytes("B\xff\xfe", "\xc3\x28 not utf-8");
  ScopedEnv underscore("_", "x");
  AppConfig got;
  auto scanned = ScanFile(file, got);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Text();
  EXPECT_EQ(got.App.ServerName, "svc");
}

TEST_F(ScanFileTest, TheKeyVariablesNeverEnterTheStore) {
  const std::string file = dir_.WriteFile("config.yaml", "App: {}\n");
  ScopedEnv key("KESTRUNE_CONFIG_KEY", "0123456789abcdef0123456789abcdef");
  AppConfig got;
  ASSERT_TRUE(ScanFile(file, got).has_value());
  // Searching the dump of the whole store finds the key text under whatever name or depth it might
  // have been stored.
  EXPECT_EQ(Settings().All().dump().find("0123456789abcdef"), std::string::npos);
}

TEST_F(ScanFileTest, ScanWithoutEndpointsDoesNothing) {
  Config got;
  got.ServerName = "first";
  // The path does not exist, yet the call succeeds and leaves both the record and the store as
  // they were.
  ASSERT_TRUE(Scan(dir_.path() + "/missing", "", EtcdSection{}, got).has_value());
  EXPECT_EQ(got.ServerName, "first");
  EXPECT_EQ(Settings().All(), Tree::object());
}
}  // namespace
}  // namespace kestrune::config
