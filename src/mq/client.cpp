#include <algorithm>
#include <cctype>

#include "src/mq/mq.h"

namespace kestrune::mq {
namespace {
// Context keys: the addresses are the keys, so no other package can collide.
constexpr char kQueueKey = 'q';
constexpr char kExchangeKey = 'e';
}  // namespace

Result<Client> NewMQ(const config::MQSection& cfg, base::Executor& executor) {
  std::string type = cfg.MQType;
  std::ranges::transform(type, type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT, executor);
  if (type == "RABBIT") return NewRabbitClient(cfg.RabbitMQ, executor);
  return Unexpected(Error::New("未知mq类型"));
}

Context WithQueue(const Context& ctx, std::string queue) { return base::WithValue(ctx, &kQueueKey, std::move(queue)); }
Context WithExchange(const Context& ctx, std::string exchange) {
  return base::WithValue(ctx, &kExchangeKey, std::move(exchange));
}
const std::string* QueueFrom(const Context& ctx) { return base::ValueAs<std::string>(ctx, &kQueueKey); }
const std::string* ExchangeFrom(const Context& ctx) { return base::ValueAs<std::string>(ctx, &kExchangeKey); }
}  // namespace kestrune::mq
