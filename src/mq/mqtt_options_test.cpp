/*
 * Checks how a settings section becomes a broker address, a client id and paho connect options,
 * without connecting to a broker. The option tests fill a section and read the result back through
 * paho's getters, with fields left at 0 standing for the defaults. The id tests depend on the
 * clock and on a counter shared by the whole process.
 */
#include "src/mq/mqtt_options.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrune::mq {
namespace {

// Upper-case digits fail as well, since only the listed characters are accepted.
bool isLowerHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MQTTOptionsTest, BrokerAddress) {
  config::MQTTSection cfg;
  cfg.Host = "10.0.0.5";
  cfg.Port = 1883;
  EXPECT_EQ(MQTTDNS(cfg), "tcp://10.0.0.5:1883");
}

TEST(MQTTOptionsTest, ObjectIdHasTheBsonLayout) {
  const std::string a = NewObjectID(), b = NewObjectID();
  ASSERT_TRUE(isLowerHex(a, 24)) << a;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const long long stamp = std::stoll(a.substr(0, 8), nullptr, 16);
  // The clock is read after the id is made, so a few seconds of difference are allowed.
  EXPECT_LE(std::llabs(stamp - now), 5);
  EXPECT_EQ(a.substr(8, 10), b.substr(8, 10)) << "one random value per process";
  // The counter has 24 bits, so ffffff is followed by 000000 and the sum is masked before
  // comparing. This needs a and b to be drawn with no other id in between.
  EXPECT_EQ((std::stoul(a.substr(18), nullptr, 16) + 1) & 0xFFFFFF, std::stoul(b.substr(18), nullptr, 16))
      << "a counter";
}

TEST(MQTTOptionsTest, ClientIdIsPrefixAndFreshObjectIdOrEmpty) {
  const std::string id = MQTTClientID("kestrune");
  EXPECT_EQ(id.substr(0, 9), "kestrune_");
  EXPECT_TRUE(isLowerHex(id.substr(9), 24)) << id;
  EXPECT_NE(id, MQTTClientID("kestrune"));
  EXPECT_EQ(MQTTClientID(""), "");
}

TEST(MQTTOptionsTest, DefaultsAndFixedOptions) {
  config::MQTTSection cfg;
  cfg.Username = "u";
  cfg.Password = "p";
  const auto opts = MQTTConnectOptions(cfg);
  EXPECT_EQ(opts.get_user_name(), "u");
  EXPECT_EQ(opts.get_password_str(), "p");
  EXPECT_TRUE(opts.is_clean_session());
  EXPECT_TRUE(opts.get_automatic_reconnect());
  EXPECT_EQ(opts.get_min_retry_interval(), std::chrono::seconds(1));
  EXPECT_EQ(opts.get_max_retry_interval(), std::chrono::minutes(10));
  EXPECT_EQ(opts.get_connect_timeout(), std::chrono::seconds(20));
  EXPECT_EQ(opts.get_keep_alive_interval(), std::chrono::seconds(60));
  EXPECT_EQ(opts.get_mqtt_version(), 4);

  cfg.ConnectTimeout = 5;
  cfg.KeepAlive = 30;
  const auto set = MQTTConnectOptions(cfg);
  EXPECT_EQ(set.get_connect_timeout(), std::chrono::seconds(5));
  EXPECT_EQ(set.get_keep_alive_interval(), std::chrono::seconds(30));
}

TEST(MQTTOptionsTest, ProtocolVersionIsSetOnlyForKnownValues) {
  struct Case {
    uint64_t configured;
    int want;  // 0: left to the library
  };
  // 131 - 128 = 3 and 132 - 128 = 4 are sent, while 133 - 128 = 5 is not. 128 itself is not above
  // 128, so it is not reduced and matches no known version.
  const Case cases[] = {{0, 4}, {3, 3}, {4, 4}, {5, 0}, {2, 0}, {128, 0}, {131, 3}, {132, 4}, {133, 0}};
  for (const Case& c : cases) {
    config::MQTTSection cfg;
    cfg.ProtocolVersion = c.configured;
    EXPECT_EQ(MQTTConnectOptions(cfg).get_mqtt_version(), c.want) << "configured " << c.configured;
  }
}
}  // namespace
}  // namespace kestrune::mq
