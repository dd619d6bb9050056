// RabbitMQ transport: topics are routing keys of a topic exchange. It raises
// no connection events and does not reconnect.
#include "src/mq/rabbit.h"

#include <deque>
#include <mutex>

#include "src/base/executor.h"
#include "src/base/printf.h"
#include "src/logger/logger.h"
#include "src/mq/amqp_conn.h"
#include "src/mq/mq.h"
#include "src/mq/topic.h"

namespace kestrune::mq {
namespace {

// Calls one consumer's handler for its deliveries one at a time, in arrival
// order, on a task that runs only while deliveries wait.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  Strand(Handler handler, int split_n) : handler_(std::move(handler)), split_n_(split_n) {}

  void Push(AmqpDelivery delivery) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(delivery));
    if (running_) return;
    running_ = true;
    base::ProcessExecutor().Go([self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    for (;;) {
      AmqpDelivery d;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        d = std::move(queue_.front());
        queue_.pop_front();
      }
      handler_(d.routing_key, SplitN(d.routing_key, ".", split_n_), d.body);
    }
  }

  const Handler handler_;
  const int split_n_;
  std::mutex mu_;
  std::deque<AmqpDelivery> queue_;  // guarded by mu_
  bool running_ = false;            // guarded by mu_
};

class RabbitClient final : public MQ {
 public:
  explicit RabbitClient(std::shared_ptr<AmqpConnection> conn) : conn_(std::move(conn)) {}

  void Callback(std::shared_ptr<mq::Callback>) override {}

  Result<void> Consume(const Context& ctx, const std::vector<std::string>& topic_params, int split_n,
                       Handler handler) override {
    auto channel = conn_->OpenChannel();
    if (!channel) return Unexpected(channel.error());
    auto r = consumeOn(*channel, ctx, JoinTopic(topic_params, "."), split_n, std::move(handler));
    // A failed subscription leaves no channel behind.
    if (!r) conn_->CloseChannel(*channel);
    return r;
  }

  Result<void> Publish(const Context& ctx, const std::vector<std::string>& topic_params,
                       const std::string& payload) override {
    const std::string* exchange = ExchangeFrom(ctx);
    if (exchange == nullptr) return Unexpected(Error::New("context exchange not found"));
    return conn_->Publish(*exchange, JoinTopic(topic_params, "."), payload);
  }

  // Cancels the consumer on the channel it was made on (a consumer tag means
  // nothing on any other channel) and closes that channel.
  Result<void> UnSubscription(const Context&, const std::vector<std::string>& topic_params) override {
    return conn_->Cancel(JoinTopic(topic_params, "."));
  }

  void Close() {
    if (auto r = conn_->Close(); !r) logger::Errorf("rabbitmq close error: %s", r.error());
  }

 private:
  [[nodiscard]] Result<void> consumeOn(amqp_channel_t channel, const Context& ctx, const std::string& key,
                                       int split_n, Handler handler) {
    const std::string* queue = QueueFrom(ctx);
    if (queue == nullptr) return Unexpected(Error::New("context queue not found"));
    const std::string* exchange = ExchangeFrom(ctx);
    if (exchange == nullptr) return Unexpected(Error::New("context exchange not found"));
    if (auto r = conn_->DeclareQueue(channel, *queue); !r) return r;
    if (auto r = conn_->DeclareTopicExchange(channel, *exchange); !r) return r;
    if (auto r = conn_->Bind(channel, *queue, *exchange, key); !r) return r;
    if (auto r = conn_->Prefetch(channel, 1); !r) return r;
    auto strand = std::make_shared<Strand>(std::move(handler), split_n);
    return conn_->Consume(channel, *queue, key, [strand](AmqpDelivery d) { strand->Push(std::move(d)); });
  }

  std::shared_ptr<AmqpConnection> conn_;
};

std::string dns(const config::RabbitMQSection& cfg, const std::string& password) {
  return base::Sprintf("amqp://%s:%s@%s:%d/%s", cfg.Username, password, cfg.Host, cfg.Port, cfg.VHost);
}
}  // namespace

std::string RabbitDNS(const config::RabbitMQSection& cfg) { return dns(cfg, cfg.Password); }
std::string MaskedRabbitDNS(const config::RabbitMQSection& cfg) { return dns(cfg, "***"); }

Result<Client> NewRabbitClient(const config::RabbitMQSection& cfg) {
  auto conn = AmqpConnection::Open({cfg.Host, static_cast<int>(cfg.Port), cfg.Username, cfg.Password, cfg.VHost});
  if (!conn) {
    return Unexpected(Errorf("创建AMQP客户端错误: %+v", Errorf("%s: %s", MaskedRabbitDNS(cfg), conn.error())));
  }
  auto client = std::make_shared<RabbitClient>(std::move(*conn));
  return Client{client, [client] { client->Close(); }};
}
}  // namespace kestrune::mq
