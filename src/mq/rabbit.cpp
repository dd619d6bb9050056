// RabbitMQ transport: topics are routing keys of a topic exchange. It
// reconnects on its own and restores every live subscription itself, so it
// raises neither Connect nor Lost (a receiver would subscribe twice); after
// each reconnection it raises Restored, since what was published meanwhile is
// gone.
//
// Each subscription consumes a queue of its own, named from the queue the
// context carries and this client (OwnQueueName), so that every process of a
// deployment gets every message: processes sharing one queue would each get
// only their turn of it. The queue lives as long as the connection and the
// consumer (exclusive, auto-deleted), so a process that ends, killed or not,
// leaves no queue behind to fill up; a connection that failed took its queues
// with it, and its replacement declares new ones under new names (the broker
// may not yet have noticed the old connection's end and still hold its names).
//
// A failed connection is replaced on the task that saw it fail, on the shared
// back-off schedule. Each attempt opens a connection, declares the queues and
// exchanges, binds and consumes every live subscription again (same handler,
// strand and split) and only then takes the failed one's place. The loss and
// the return are logged once each; then, on the same task and off the link's
// locks, every receiver gets Restored. Meanwhile Consume and Publish fail at
// once and UnSubscription ends the subscription, so it is not restored.
#include "src/mq/rabbit.h"

#include <condition_variable>
#include <mutex>

#include "src/base/printf.h"
#include "src/logger/logger.h"
#include "src/mq/amqp_conn.h"
#include "src/mq/backoff.h"
#include "src/mq/callbacks.h"
#include "src/mq/mq.h"
#include "src/mq/queue_name.h"
#include "src/mq/strand.h"
#include "src/mq/topic.h"

namespace kestrune::mq {
namespace {
// A queue is unused (without its consumer) only while it is being set up, or
// after a subscription failed half-way on a connection that lives on: then the
// broker deletes it after this, longer than the set-up's three calls may take.
constexpr auto kQueueUnusedFor = std::chrono::minutes(5);

struct Subscription {
  std::string queue;  // the base of the names of its queues
  std::string exchange, key;
  int split_n;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<Strand> strand;  // one per subscription: deliveries one at a time, in arrival order
};

// The connection of one client and what is needed to make it again. Tasks it
// starts hold it only while they run; Close() ends them. It outlives its
// client on such a task, so it holds the client weakly and the receivers itself.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(AmqpEndpoint endpoint, QueueOwner owner, base::Executor& executor)
      : endpoint_(std::move(endpoint)), owner_(std::move(owner)), executor_(executor) {}

  // The client the receivers are given; set before Start.
  void Attach(std::weak_ptr<MQ> client) { client_ = std::move(client); }
  void AddCallback(std::shared_ptr<Callback> cb) { callbacks_.Add(std::move(cb)); }

  bool Connected() {
    std::lock_guard lock(mu_);
    return !closed_ && !down_ && conn_ != nullptr;
  }

  [[nodiscard]] Result<void> Start() {
    auto conn = open();
    if (!conn) return Unexpected(conn.error());
    std::lock_guard lock(mu_);
    if (!adoptLocked(*conn)) return Unexpected(Error::New("connection lost while starting"));
    return {};
  }

  [[nodiscard]] Result<void> Consume(const Context& ctx, const std::string& key, int split_n, Handler handler) {
    std::lock_guard subs_lock(subs_mu_);
    auto conn = current();
    if (!conn) return Unexpected(conn.error());
    auto channel = (*conn)->OpenChannel();
    if (!channel) return Unexpected(channel.error());
    const std::string* queue = QueueFrom(ctx);
    const std::string* exchange = ExchangeFrom(ctx);
    Result<void> r;
    if (queue == nullptr) {
      r = Unexpected(Error::New("context queue not found"));
    } else if (exchange == nullptr) {
      r = Unexpected(Error::New("context exchange not found"));
    } else {
      Subscription sub{*queue,
                       *exchange,
                       key,
                       split_n,
                       std::make_shared<Handler>(std::move(handler)),
                       std::make_shared<Strand>(executor_)};
      r = consumeOn(**conn, *channel, sub);
      if (r) subs_.push_back(std::move(sub));
    }
    // A failed subscription leaves no channel behind.
    if (!r) (*conn)->CloseChannel(*channel);
    return r;
  }

  [[nodiscard]] Result<void> Publish(const std::string& exchange, const std::string& key, const std::string& body) {
    auto conn = current();
    if (!conn) return Unexpected(conn.error());
    return (*conn)->Publish(exchange, key, body);
  }

  // Cancels the consumers on the channels they were made on (a consumer tag
  // means nothing on any other channel) and closes those channels.
  [[nodiscard]] Result<void> UnSubscription(const std::string& key) {
    std::lock_guard subs_lock(subs_mu_);
    std::erase_if(subs_, [&](const Subscription& s) { return s.key == key; });
    std::shared_ptr<AmqpConnection> conn;
    {
      std::lock_guard lock(mu_);
      if (down_) return {};  // its consumer went with the connection
      conn = conn_;
    }
    auto r = conn->Cancel(key);
    if (!r && !conn->Alive()) return {};
    return r;
  }

  void Close() {
    callbacks_.Clear();  // they may hold the client in turn
    std::shared_ptr<AmqpConnection> conn;
    bool down;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !conn_) return;
      closed_ = true;
      conn = conn_;
      down = static_cast<bool>(down_);
    }
    closed_cv_.notify_all();
    // The loss is already logged; a failed connection has nothing left to close.
    if (auto r = conn->Close(); !r && !down) logger::Errorf("rabbitmq close error: %s", r.error());
  }

 private:
  [[nodiscard]] Result<std::shared_ptr<AmqpConnection>> open() {
    std::weak_ptr<Link> weak = weak_from_this();
    return AmqpConnection::Open(endpoint_, executor_, [weak](const AmqpConnection& failed, const Error& cause) {
      if (auto self = weak.lock()) self->onFailure(failed, cause);
    });
  }

  // Needs mu_. A connection that failed on its way in is refused, so that its
  // failure (reported while another held the place) is not missed.
  bool adoptLocked(const std::shared_ptr<AmqpConnection>& conn) {
    if (!conn->Alive()) return false;
    conn_ = conn;
    down_ = Error();
    return true;
  }

  [[nodiscard]] Result<std::shared_ptr<AmqpConnection>> current() {
    std::lock_guard lock(mu_);
    if (down_) return Unexpected(Errorf("RabbitMQ 未连接, 正在重连: %s", down_));
    return conn_;
  }

  // Needs subs_mu_.
  [[nodiscard]] Result<void> consumeOn(AmqpConnection& conn, amqp_channel_t channel, const Subscription& sub) {
    const std::string queue = OwnQueueName(sub.queue, owner_, ++declared_);
    if (auto r = conn.DeclareQueue(channel, queue, kQueueUnusedFor); !r) return r;
    if (auto r = conn.DeclareTopicExchange(channel, sub.exchange); !r) return r;
    if (auto r = conn.Bind(channel, queue, sub.exchange, sub.key); !r) return r;
    if (auto r = conn.Prefetch(channel, 1); !r) return r;
    auto r = conn.Consume(channel, queue, sub.key,
                          [strand = sub.strand, handler = sub.handler, split_n = sub.split_n](AmqpDelivery d) {
                            strand->Post([handler, split_n, d = std::move(d)] {
                              (*handler)(d.routing_key, SplitN(d.routing_key, ".", split_n), d.body);
                            });
                          });
    if (r) logger::Infof("RabbitMQ 订阅 %s: 队列 %s", sub.key, queue);
    return r;
  }

  // Runs on the failed connection's reader task, which carries the reconnection.
  void onFailure(const AmqpConnection& failed, const Error& cause) {
    {
      std::lock_guard lock(mu_);
      // Not the connection in place: an attempt's, already given up.
      if (closed_ || down_ || conn_.get() != &failed) return;
      down_ = cause;
    }
    logger::Errorf("RabbitMQ Lost错误: %s", cause);
    reconnect();
  }

  void reconnect() {
    Backoff backoff;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (closed_cv_.wait_for(lock, backoff.Next(), [this] { return closed_; })) return;
      }
      auto conn = open();
      if (!conn) {
        logger::Debugf("RabbitMQ 重连失败: %s", conn.error());
        continue;
      }
      const Attempt attempt = takeOver(*conn);
      if (attempt == Attempt::kAgain) continue;
      if (attempt == Attempt::kAdopted) {
        logger::Infof("RabbitMQ 已经重新连接");
        notifyRestored();
      }
      return;
    }
  }

  enum class Attempt { kAdopted, kAgain, kClosed };

  // Restores every subscription on `conn`, then puts it in the failed one's place.
  Attempt takeOver(const std::shared_ptr<AmqpConnection>& conn) {
    std::lock_guard subs_lock(subs_mu_);
    if (!resubscribe(*conn)) {
      std::ignore = conn->Close();
      return Attempt::kAgain;
    }
    bool adopted, closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      adopted = !closed && adoptLocked(conn);
    }
    if (adopted) return Attempt::kAdopted;
    std::ignore = conn->Close();
    return closed ? Attempt::kClosed : Attempt::kAgain;
  }

  // Off mu_ and subs_mu_: a receiver may call the client back.
  void notifyRestored() {
    if (auto client = client_.lock()) callbacks_.Notify(Callbacks::Event::kRestored, *client);
  }

  // Needs subs_mu_. False when the connection failed on the way; a
  // subscription the broker refuses on a live connection is logged and kept,
  // to be tried again after the next reconnection.
  bool resubscribe(AmqpConnection& conn) {
    for (const auto& sub : subs_) {
      auto channel = conn.OpenChannel();
      Result<void> r = channel ? consumeOn(conn, *channel, sub) : Result<void>(Unexpected(channel.error()));
      if (r) continue;
      if (channel) conn.CloseChannel(*channel);
      if (!conn.Alive()) {
        logger::Debugf("RabbitMQ 重连失败: %s", r.error());
        return false;
      }
      logger::Errorf("RabbitMQ 重新订阅 %s 错误: %s", sub.key, r.error());
    }
    return true;
  }

  const AmqpEndpoint endpoint_;
  const QueueOwner owner_;
  base::Executor& executor_;
  std::weak_ptr<MQ> client_;  // set before Start, read-only after
  Callbacks callbacks_;
  // Held while subscriptions change at the broker; taken before mu_.
  std::mutex subs_mu_;
  std::vector<Subscription> subs_;  // the live ones, in subscription order; guarded by subs_mu_
  uint64_t declared_ = 0;           // queues declared so far; guarded by subs_mu_
  std::mutex mu_;
  std::condition_variable closed_cv_;
  // Guarded by mu_: the connection in place (the failed one during an
  // outage), the outage's cause (empty while connected), the clean-up's mark.
  std::shared_ptr<AmqpConnection> conn_;
  Error down_;
  bool closed_ = false;
};

class RabbitClient final : public MQ {
 public:
  explicit RabbitClient(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  // Dropped without its clean-up: still stop the reader and the reconnection.
  ~RabbitClient() override { link_->Close(); }

  void Callback(std::shared_ptr<mq::Callback> cb) override { link_->AddCallback(std::move(cb)); }

  Result<void> Consume(const Context& ctx, const std::vector<std::string>& topic_params, int split_n,
                       Handler handler) override {
    return link_->Consume(ctx, JoinTopic(topic_params, "."), split_n, std::move(handler));
  }

  Result<void> Publish(const Context& ctx, const std::vector<std::string>& topic_params,
                       const std::string& payload) override {
    const std::string* exchange = ExchangeFrom(ctx);
    if (exchange == nullptr) return Unexpected(Error::New("context exchange not found"));
    return link_->Publish(*exchange, JoinTopic(topic_params, "."), payload);
  }

  Result<void> UnSubscription(const Context&, const std::vector<std::string>& topic_params) override {
    return link_->UnSubscription(JoinTopic(topic_params, "."));
  }

  bool IsConnected() const override { return link_->Connected(); }

  void Close() { link_->Close(); }

 private:
  std::shared_ptr<Link> link_;
};

std::string dns(const config::RabbitMQSection& cfg, const std::string& password) {
  return base::Sprintf("amqp://%s:%s@%s:%d/%s", cfg.Username, password, cfg.Host, cfg.Port, cfg.VHost);
}
}  // namespace

std::string RabbitDNS(const config::RabbitMQSection& cfg) { return dns(cfg, cfg.Password); }
std::string MaskedRabbitDNS(const config::RabbitMQSection& cfg) { return dns(cfg, "***"); }

Result<Client> NewRabbitClient(const config::RabbitMQSection& cfg, base::Executor& executor) {
  auto link =
      std::make_shared<Link>(AmqpEndpoint{cfg.Host, static_cast<int>(cfg.Port), cfg.Username, cfg.Password, cfg.VHost},
                             ThisProcess(), executor);
  auto client = std::make_shared<RabbitClient>(link);
  link->Attach(client);
  if (auto r = link->Start(); !r) {
    return Unexpected(Errorf("创建AMQP客户端错误: %+v", Errorf("%s: %s", MaskedRabbitDNS(cfg), r.error())));
  }
  return Client{client, [client] { client->Close(); }};
}
}  // namespace kestrune::mq
