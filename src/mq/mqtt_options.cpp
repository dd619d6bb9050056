#include "src/mq/mqtt_options.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

#include "src/base/printf.h"
#include "src/mq/backoff.h"

namespace kestrune::mq {
namespace {
uint64_t processRandom() {
  static const uint64_t value = [] {
    std::random_device rd;
    return ((uint64_t{rd()} << 32) | rd()) & 0xFFFFFFFFFFull;  // 5 bytes
  }();
  return value;
}

std::atomic<uint32_t>& counter() {
  static std::atomic<uint32_t> c{std::random_device{}()};
  return c;
}
}  // namespace

std::string MQTTDNS(const config::MQTTSection& cfg) { return base::Sprintf("tcp://%s:%d", cfg.Host, cfg.Port); }

std::string NewObjectID() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const uint32_t count = counter().fetch_add(1) & 0xFFFFFF;
  return base::Sprintf("%08x%010x%06x", static_cast<uint32_t>(secs), processRandom(), count);
}

std::string MQTTClientID(const std::string& prefix) {
  if (prefix.empty()) return "";
  return prefix + "_" + NewObjectID();
}

mqtt::connect_options MQTTConnectOptions(const config::MQTTSection& cfg) {
  mqtt::connect_options opts;
  if (!cfg.Username.empty()) opts.set_user_name(cfg.Username);
  if (!cfg.Password.empty()) opts.set_password(cfg.Password);
  opts.set_clean_session(true);
  // The first attempt after a loss is made at once by the transport itself;
  // the library then follows the rest of the shared schedule.
  opts.set_automatic_reconnect(kMinRetry, kMaxRetry);
  opts.set_connect_timeout(static_cast<int>(cfg.ConnectTimeout == 0 ? 20 : cfg.ConnectTimeout));
  // The library gives a ping one keep-alive interval to be answered; it has
  // no separate ping time-out.
  opts.set_keep_alive_interval(static_cast<int>(cfg.KeepAlive == 0 ? 60 : cfg.KeepAlive));
  uint64_t version = cfg.ProtocolVersion == 0 ? 4 : cfg.ProtocolVersion;
  // Above 128 is a bridge's version (128 + the protocol level). The library
  // cannot send the bridge bit and refuses such a value, so the protocol
  // level alone is kept.
  if (version > 128) version -= 128;
  if (version == 3 || version == 4) opts.set_mqtt_version(static_cast<int>(version));
  return opts;
}
}  // namespace kestrune::mq
