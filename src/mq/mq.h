// A message broker seen as topics. A topic is given as a list of parts; each
// transport joins them with its own separator ("/" for MQTT, "." for AMQP
// routing keys), so the transports' wildcards work as parts ("#", "+", "*").
// Implementations are safe for concurrent use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/base/cleanup.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/executor.h"
#include "src/config/records.h"

namespace kestrune::mq {

// Called for every message: the full topic (or routing key), the topic split
// into at most `split_n` parts (the last part keeps the rest), and the payload
// bytes, unchanged. A handler must not throw.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ;

// Receives connection events. Connect runs after every successful
// (re)connection, Lost after the connection dropped. An error from either is
// logged; a failed Connect is called again on the reconnection back-off until
// it succeeds or the connection changes: a receiver that cannot resubscribe
// leaves the service deaf, yet ending the process would end every replica.
// Restored runs instead of both on a transport that restores its
// subscriptions itself, once per reconnection, after they are all back: only
// what was published meanwhile is missing. Its error is logged, not retried.
class Callback {
 public:
  virtual ~Callback() = default;
  [[nodiscard]] virtual Result<void> Connect(MQ& mq) = 0;
  [[nodiscard]] virtual Result<void> Lost(MQ& mq) = 0;
  [[nodiscard]] virtual Result<void> Restored(MQ&) { return {}; }
};

class MQ {
 public:
  virtual ~MQ() = default;

  // Registers a connection-event receiver; receivers are called in
  // registration order. The transport keeps `cb` until its clean-up runs.
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  // Subscribes `handler` to the topic made of `topic_params`; returns once the
  // broker acknowledged the subscription.
  [[nodiscard]] virtual Result<void> Consume(const Context& ctx, const std::vector<std::string>& topic_params,
                                             int split_n, Handler handler) = 0;
  // Sends `payload` to the topic made of `topic_params`.
  [[nodiscard]] virtual Result<void> Publish(const Context& ctx, const std::vector<std::string>& topic_params,
                                             const std::string& payload) = 0;
  // Ends the subscription to the topic made of `topic_params`.
  [[nodiscard]] virtual Result<void> UnSubscription(const Context& ctx,
                                                    const std::vector<std::string>& topic_params) = 0;
  // True while the connection to the broker is up (false while reconnecting
  // and after the clean-up).
  virtual bool IsConnected() const = 0;
};

// A connected client and the action that closes it. Run the clean-up once,
// after which the client refuses work.
struct Client {
  std::shared_ptr<MQ> mq;
  base::Cleanup cleanup;
};

// Chooses the transport by the upper-cased MQType: "MQTT" or "RABBIT";
// anything else fails with "未知mq类型". Handlers run on tasks of `executor`,
// which must outlive the client. Both transports reconnect after a lost
// connection (the first attempt at once, then 1 s doubling up to 10 min). The
// MQTT one raises Connect and Lost for receivers to subscribe again; the
// RabbitMQ one restores its subscriptions itself and raises only Restored.
[[nodiscard]] Result<Client> NewMQ(const config::MQSection& cfg, base::Executor& executor);
[[nodiscard]] Result<Client> NewMQTTClient(const config::MQTTSection& cfg, base::Executor& executor);
[[nodiscard]] Result<Client> NewRabbitClient(const config::RabbitMQSection& cfg, base::Executor& executor);

// The AMQP queue and exchange a RabbitMQ Consume or Publish works on are
// carried by the call context (the MQTT transport ignores them). The queue
// names the start of the queues a Consume declares: each client consumes
// queues of its own ("<queue>.<host>.<pid>.<token>.<n>"), gone with it.
Context WithQueue(const Context& ctx, std::string queue);
Context WithExchange(const Context& ctx, std::string exchange);
// The names carried by `ctx`, or nullptr.
const std::string* QueueFrom(const Context& ctx);
const std::string* ExchangeFrom(const Context& ctx);
}  // namespace kestrune::mq
