/*
 * Covers the start-up pieces one at a time: option setters, the service name check, the logger's
 * settings and the configuration file in the source tree. The logger tests change process-wide
 * state, so they hold a guard that resets it when the test ends.
 */
#include "src/app/app.h"

#include <gtest/gtest.h>

#include "src/config/scan.h"
#include "src/logger/logger.h"
#include "tests/support/process.h"

namespace kestrune::app {
namespace {

TEST(OptionsTest, AppliedInTheOrderGiven) {
  Options o;
  // The second SetConfigFile replaces a.yaml with b.yaml and leaves the version set between them
  // alone.
  for (const Option& opt : {SetConfigFile("a.yaml"), SetVersion("v1"), SetConfigFile("b.yaml")}) opt(o);
  EXPECT_EQ(o.ConfigFile, "b.yaml");
  EXPECT_EQ(o.Version, "v1");
  EXPECT_EQ(o.Dir, "");
}

TEST(InitAppTest, RefusesAnEmptyServiceName) {
  config::Config cfg;
  auto refused = InitApp(nullptr, cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "服务名为空");

  cfg.ServerName = "kestrune";
  // With the listener off, InitApp must still return a clean-up that can be called, so callers
  // need no special case.
  cfg.Pprof.Enable = false;
  auto started = InitApp(nullptr, cfg);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(static_cast<bool>(*started));
  (*started)();
}

// Restores the process logger's level and output after a test.
struct LoggerGuard {
  logger::Level level = logger::GetLevel();
  // The level goes back to the one read at construction, while output and format are set to fixed
  // values: descriptor 2 and text.
  ~LoggerGuard() {
    logger::SetLevel(level);
    logger::SetOutput(logger::FdWriter(2));
    logger::SetFormatter("text");
  }
};

TEST(InitLoggerTest, TakesTheLogSection) {
  LoggerGuard guard;
  config::LogSection c;
  // Higher numbers let more through: 5 maps to kDebug, which enables debug messages and still
  // leaves trace off.
  c.Level = 5;
  c.Output = "stderr";
  ASSERT_TRUE(InitLogger(c).has_value());
  EXPECT_EQ(logger::GetLevel(), logger::Level::kDebug);
  EXPECT_TRUE(logger::IsLevelEnabled(logger::Level::kDebug));
  EXPECT_FALSE(logger::IsLevelEnabled(logger::Level::kTrace));
}

TEST(InitLoggerTest, PassesTheRotatingWriterRefusal) {
  LoggerGuard guard;
  testing::TempDir dir;
  config::LogSection c;
  c.Level = 4;
  c.Output = "file";
  c.OutputFile = dir.path() + "/app.log";
  // Either limit alone would not trigger this refusal; it takes MaxAge and RotationCount set
  // together, and InitLogger hands the writer's error on as it is.
  c.MaxAge = 60;
  c.RotationCount = 3;
  auto refused = InitLogger(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "options MaxAge and RotationCount cannot be both set");
}
}  // namespace
}  // namespace kestrune::app

namespace kestrune::app {
namespace {
// Reads the real configs/config.yaml, so a change to one of the values checked here has to be made
// in both places.
TEST(ShippedConfigurationTest, DecodesIntoTheRecord) {
  config::AppConfig conf;
  auto scanned = config::ScanFile(KESTRUNE_SOURCE_DIR "/configs/config.yaml", conf);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().Text();
  const config::Config& app = conf.App;
  EXPECT_EQ(app.ServerName, "kestrune");
  EXPECT_EQ(app.Platform, "single");
  EXPECT_FALSE(app.EtcdConfig.empty()) << "etcd endpoints are set: the centre's key is required";
  EXPECT_EQ(app.Etcd.Endpoints, (config::TextList{"127.0.0.1:2379"}));
  EXPECT_EQ(app.Redis.Addrs, (config::TextList{"127.0.0.1:6379"}));
  EXPECT_EQ(app.MQ.MQType, "MQTT");
  EXPECT_EQ(app.MQ.MQTT.Port, 1883);
  EXPECT_EQ(app.API.Type, "tenant");
  EXPECT_EQ(app.Log.Level, 4);
  EXPECT_FALSE(app.Log.MaxAge > 0 && app.Log.RotationCount > 0) << "the log writer refuses both";
  EXPECT_FALSE(app.Pprof.Enable);
}
}  // namespace
}  // namespace kestrune::app
