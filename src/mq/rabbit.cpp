// RabbitMQ transport: topics are routing keys of a topic exchange. It raises
// no connection events and does not reconnect.
#include "src/mq/rabbit.h"

#include "src/base/printf.h"
#include "src/logger/logger.h"
#include "src/mq/amqp_conn.h"
#include "src/mq/mq.h"
#include "src/mq/strand.h"
#include "src/mq/topic.h"

namespace kestrune::mq {
namespace {

class RabbitClient final : public MQ {
 public:
  RabbitClient(std::shared_ptr<AmqpConnection> conn, base::Executor& executor)
      : conn_(std::move(conn)), executor_(executor) {}
  // Dropped without its clean-up: still stop the reader and close.
  ~RabbitClient() override { std::ignore = conn_->Close(); }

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
  [[nodiscard]] Result<void> consumeOn(amqp_channel_t channel, const Context& ctx, const std::string& key, int split_n,
                                       Handler handler) {
    const std::string* queue = QueueFrom(ctx);
    if (queue == nullptr) return Unexpected(Error::New("context queue not found"));
    const std::string* exchange = ExchangeFrom(ctx);
    if (exchange == nullptr) return Unexpected(Error::New("context exchange not found"));
    if (auto r = conn_->DeclareQueue(channel, *queue); !r) return r;
    if (auto r = conn_->DeclareTopicExchange(channel, *exchange); !r) return r;
    if (auto r = conn_->Bind(channel, *queue, *exchange, key); !r) return r;
    if (auto r = conn_->Prefetch(channel, 1); !r) return r;
    // One strand per subscription: its handler sees deliveries one at a time, in arrival order.
    auto strand = std::make_shared<Strand>(executor_);
    auto shared_handler = std::make_shared<Handler>(std::move(handler));
    return conn_->Consume(channel, *queue, key, [strand, shared_handler, split_n](AmqpDelivery d) {
      strand->Post([shared_handler, split_n, d = std::move(d)] {
        (*shared_handler)(d.routing_key, SplitN(d.routing_key, ".", split_n), d.body);
      });
    });
  }

  std::shared_ptr<AmqpConnection> conn_;
  base::Executor& executor_;
};

std::string dns(const config::RabbitMQSection& cfg, const std::string& password) {
  return base::Sprintf("amqp://%s:%s@%s:%d/%s", cfg.Username, password, cfg.Host, cfg.Port, cfg.VHost);
}
}  // namespace

std::string RabbitDNS(const config::RabbitMQSection& cfg) { return dns(cfg, cfg.Password); }
std::string MaskedRabbitDNS(const config::RabbitMQSection& cfg) { return dns(cfg, "***"); }

Result<Client> NewRabbitClient(const config::RabbitMQSection& cfg, base::Executor& executor) {
  auto conn =
      AmqpConnection::Open({cfg.Host, static_cast<int>(cfg.Port), cfg.Username, cfg.Password, cfg.VHost}, executor);
  if (!conn) {
    return Unexpected(Errorf("创建AMQP客户端错误: %+v", Errorf("%s: %s", MaskedRabbitDNS(cfg), conn.error())));
  }
  auto client = std::make_shared<RabbitClient>(std::move(*conn), executor);
  return Client{client, [client] { client->Close(); }};
}
}  // namespace kestrune::mq
