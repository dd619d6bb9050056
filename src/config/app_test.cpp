/*
 * Checks loading, its exit statuses and the masked JSON output. MustLoad is run inside
 * EXPECT_EXIT, whose child process takes the exit and the spent once flag with it, so each check
 * starts with an unused flag. The printing tests fill a record, read the output back through
 * printed() and compare the text or the parsed JSON. Tests that touch the shared C or the settings
 * store put them back, since later tests in the same process use them too.
 */
#include "src/config/app.h"

#include <gtest/gtest.h>

#include "src/config/store.h"
#include "src/util/aaes/aes.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace kestrune::config {
namespace {
using testing::ScopedEnv;
using testing::TempDir;

// Anchored at the start: the dated line must be the first thing on standard error.
constexpr char kDated[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(MustLoadDeathTest, ExitsWithOneAndADatedLineOnFailure) {
  TempDir dir;
  const std::string toml = dir.WriteFile("config.toml", "a = 1");
  EXPECT_EXIT(MustLoad(toml), ::testing::ExitedWithCode(1),
              std::string(kDated) + "config local load err, unsupported key: config.toml format: toml\n$");
}

TEST(MustLoadDeathTest, ExitsWithTwoOnAFailedAESValue) {
  TempDir dir;
  // The key has the 32 bytes that checkedKey demands, so both failures come from the sealed text
  // and not from the key lookup.
  ScopedEnv key("KESTRUNE_CONFIG_KEY", "0123456789abcdef0123456789abcdef");
  const std::string empty = dir.WriteFile("empty.yaml", "App: {Redis: {Password: AES()}}\n");
  EXPECT_EXIT(MustLoad(empty), ::testing::ExitedWithCode(2), "^解析密码错误,加密字符串错误！\n$");
  const std::string not_base64 = dir.WriteFile("bad.yaml", "App: {Redis: {Password: AES(@@@@)}}\n");
  EXPECT_EXIT(MustLoad(not_base64), ::testing::ExitedWithCode(2), "^解析密码错误,illegal base64 data\n$");
}

TEST(MustLoadDeathTest, LoadsOncePerProcess) {
  TempDir dir;
  const std::string good = dir.WriteFile("good.yaml", "App: {ServerName: once}\n");
  const std::string bad = dir.WriteFile("bad.toml", "");
  // Three outcomes stay distinct: 0 when the first load stands, 1 when the second call loads the
  // toml file and fails, 3 when the name was not taken over.
  EXPECT_EXIT(
      {
        MustLoad(good);
        MustLoad(bad);  // does nothing: no exit 1
        std::exit(C.App.ServerName == "once" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoadTest, WithoutEndpointsTheFirstPassIsAll) {
  Settings().Reset();
  TempDir dir;
  // The second pass would read service members at top level and take this value; the file's name
  // surviving shows that the pass did not run.
  ScopedEnv top("ServerName", "second-pass-only");
  AppConfig conf;
  ASSERT_TRUE(Load(dir.WriteFile("c.yaml", "App: {ServerName: file}\n"), conf).has_value());
  EXPECT_EQ(conf.App.ServerName, "file");
  Settings().Reset();
}

std::string printed(const AppConfig& conf) {
  std::FILE* out = std::tmpfile();
  PrintWithJSON(conf, out);
  // A stream must be repositioned between writing and reading; this also goes back to the first
  // byte.
  std::rewind(out);
  std::string text;
  // c is an int so that EOF stays distinct from the byte 0xFF.
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  return text;
}

// Every non-empty secret set here contains the word "secret", so one search finds a leak from
// whichever member it comes. A new masked member needs such a value here and raises the count at
// the end.
TEST(PrintWithJSONTest, WritesMembersInOrderWithSecretsMasked) {
  AppConfig conf;
  conf.App.ServerName = "svc";
  conf.App.Etcd.Password = "etcd-secret";
  conf.App.JWTAuth.SigningKey = "jwt-secret";
  conf.App.Redis.Password = "redis-secret";
  conf.App.API.SK = "sk-secret";
  conf.App.API.AK = "ak-visible";
  conf.App.API.Services["spm"].Metadata = {{"b", "2"}, {"a", "1"}};
  conf.App.FileServer.MinioConfig.SecretAccessKey = "minio-secret";
  conf.App.MQ.MQTT.Password = "mqtt-secret";
  conf.App.MQ.RabbitMQ.Password = "rabbit-secret";
  conf.App.TSDB.Influx.Password = "influx-secret";
  conf.App.TSDB.Influx2.Token = "token-secret";
  conf.App.TSDB.Influx2.Password = "";  // an empty secret stays empty
  conf.App.TSDB.Influx2.MaxRetries = 3;
  conf.App.TSDB.Cassandra.Password = "cassandra-secret";
  const std::string text = printed(conf);

  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("ak-visible"), std::string::npos);
  // ordered_json keeps the order of the text; the plain json type would sort the keys and hide a
  // wrong member order.
  auto json = nlohmann::ordered_json::parse(text);
  EXPECT_TRUE(text.starts_with("{\n \"App\": {\n  \"Version\": \"\",\n  \"ServerName\": \"svc\",")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  std::vector<std::string> top;
  for (const auto& [k, v] : json.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"App", "Forbidden", "FileServerType", "FileServer", "MediaLibraryPath",
                                           "SystemDefaultMediaLibrary", "Backup", "Html", "SVG"}));
  std::vector<std::string> api;
  for (const auto& [k, v] : json["App"]["API"].items()) api.push_back(k);
  EXPECT_EQ(api, (std::vector<std::string>{"etcdConfig", "metadata", "services", "type", "projectId", "ak", "sk",
                                           "timeout"}));
  EXPECT_EQ(json["App"]["API"]["services"]["spm"]["metadata"].dump(), R"({"a":"1","b":"2"})");
  const auto& influx2 = json["App"]["TSDB"]["Influx2"];
  EXPECT_EQ(influx2["Token"], "******");
  EXPECT_EQ(influx2["Password"], "");
  EXPECT_TRUE(influx2["UseGZip"].is_null());
  EXPECT_EQ(influx2["MaxRetries"], 3);
  int masked = 0;
  for (size_t at = text.find("\"******\""); at != std::string::npos; at = text.find("\"******\"", at + 1)) ++masked;
  // Ten non-empty secrets are set; the empty Influx2 password prints as "" and adds none.
  EXPECT_EQ(masked, 10);
}

TEST(PrintWithJSONTest, ReportsAMarshalFailureWithoutALineEnd) {
  AppConfig conf;
  // These bytes are not valid UTF-8, which makes dump throw type_error 316.
  conf.App.ServerName = "\xff\xfe";
  EXPECT_TRUE(printed(conf).starts_with("[CONFIG] JSON marshal error: [json.exception.type_error.316]"));
  EXPECT_FALSE(printed(conf).ends_with("\n"));
}

TEST(PrintWithJSONTest, PrintsNothingUnlessAskedTo) {
  // C is shared by the whole test process, so it is saved here and restored at the end. The checks
  // are EXPECT, not ASSERT, so that a failure still reaches the restore.
  const AppConfig saved = C;
  C.App.PrintConfig = false;
  C.App.ServerName = "quiet";
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  C.App.PrintConfig = true;
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("\"ServerName\": \"quiet\""), std::string::npos);
  C = saved;
}

TEST(IsDebugModeTest, ComparesExactly) {
  AppConfig conf;
  for (const auto& [mode, want] :
       std::vector<std::pair<std::string, bool>>{{"debug", true}, {"Debug", false}, {"release", false}, {"", false}}) {
    conf.App.RunMode = mode;
    EXPECT_EQ(conf.IsDebugMode(), want) << mode;
  }
}
}  // namespace
}  // namespace kestrune::config
