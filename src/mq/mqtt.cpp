// MQTT transport on paho.mqtt.cpp. Clean sessions and no resumed
// subscriptions: after a reconnection the Connect receivers subscribe again.
#include <memory>
#include <mutex>
#include <vector>

#include <mqtt/async_client.h>

#include "src/base/executor.h"
#include "src/logger/logger.h"
#include "src/mq/callbacks.h"
#include "src/mq/mq.h"
#include "src/mq/mqtt_options.h"
#include "src/mq/strand.h"
#include "src/mq/topic.h"

namespace kestrune::mq {
namespace {
constexpr auto kDisconnectGrace = std::chrono::milliseconds(250);

// The library reports a refused connection by its CONNACK code alone; name it.
std::string connackText(int code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized";
    default:
      return "";
  }
}

Error fromPaho(const std::exception& e) {
  const auto* paho = dynamic_cast<const mqtt::exception*>(&e);
  if (paho != nullptr && !connackText(paho->get_return_code()).empty()) {
    return Error::New(std::string(e.what()) + ": " + connackText(paho->get_return_code()));
  }
  return Error::New(e.what());
}

// What the library's handlers need. Kept apart from the client so that a
// handler never owns (and so never destroys) the paho client on its own thread.
struct Core {
  struct Route {
    std::string filter;
    int split_n;
    Handler handler;
  };

  Core(bool order, base::Executor& executor)
      : executor(executor),
        ordered(order ? std::make_shared<Strand>(executor) : nullptr),
        events(std::make_shared<Strand>(executor)) {}

  void addRoute(Route route) {
    std::lock_guard lock(routes_mu);
    for (auto& r : routes) {
      if (r.filter == route.filter) {
        r = std::move(route);
        return;
      }
    }
    routes.push_back(std::move(route));
  }

  void removeRoute(const std::string& filter) {
    std::lock_guard lock(routes_mu);
    std::erase_if(routes, [&](const Route& r) { return r.filter == filter; });
  }

  // Every route whose filter matches gets the message; with Order off each
  // call runs on a task of its own.
  void deliver(const mqtt::const_message_ptr& msg) {
    std::vector<Route> matched;
    {
      std::lock_guard lock(routes_mu);
      for (const auto& r : routes) {
        if (MatchTopic(r.filter, msg->get_topic())) matched.push_back(r);
      }
    }
    for (auto& r : matched) {
      auto job = [r = std::move(r), msg] {
        r.handler(msg->get_topic(), SplitN(msg->get_topic(), "/", r.split_n), msg->get_payload_str());
      };
      // In order: one at a time, yet off the library's thread, so that a
      // handler may still publish and wait without stalling the client.
      if (ordered) {
        ordered->Post(std::move(job));
      } else {
        executor.Go(std::move(job));
      }
    }
  }

  base::Executor& executor;
  const std::shared_ptr<Strand> ordered;  // null unless Order is on
  const std::shared_ptr<Strand> events;
  Callbacks callbacks;
  std::mutex routes_mu;
  std::vector<Route> routes;  // guarded by routes_mu
};

class MQTTClient final : public MQ, public std::enable_shared_from_this<MQTTClient> {
 public:
  MQTTClient(std::unique_ptr<mqtt::async_client> client, bool order, base::Executor& executor)
      : client_(std::move(client)), core_(std::make_shared<Core>(order, executor)) {}

  ~MQTTClient() override {
    // The library refuses while a reconnect is in progress, and throws. Left
    // in place, the handlers reach the client only through weak references,
    // and the paho client's end, right after, stops them.
    try {
      client_->disable_callbacks();
    } catch (const std::exception&) {
    }
  }

  void Start();
  [[nodiscard]] Result<void> Connect(const mqtt::connect_options& opts) {
    try {
      client_->connect(opts)->wait();
      return {};
    } catch (const std::exception& e) {
      return Unexpected(fromPaho(e));
    }
  }
  void Close();

  void Callback(std::shared_ptr<mq::Callback> cb) override { core_->callbacks.Add(std::move(cb)); }
  Result<void> Consume(const Context& ctx, const std::vector<std::string>& topic_params, int split_n,
                       Handler handler) override;
  Result<void> Publish(const Context& ctx, const std::vector<std::string>& topic_params,
                       const std::string& payload) override;
  Result<void> UnSubscription(const Context& ctx, const std::vector<std::string>& topic_params) override;
  bool IsConnected() const override { return client_->is_connected(); }

 private:
  // Connection events are handled on tasks, one after the other in the order
  // they happened: a receiver subscribes again and waits for the broker,
  // which it cannot do on the library's thread.
  void onConnected();
  void onLost();

  std::unique_ptr<mqtt::async_client> client_;
  std::shared_ptr<Core> core_;
};

void MQTTClient::Start() {
  std::weak_ptr<MQTTClient> weak = weak_from_this();
  client_->set_connected_handler([weak, core = core_](const std::string&) {
    logger::Infof("MQTT 已经连接");
    // A receiver still retrying on the connection before gives way to this one.
    core->callbacks.Interrupt();
    core->events->Post([weak] {
      if (auto self = weak.lock()) self->onConnected();
    });
  });
  client_->set_connection_lost_handler([weak, core = core_](const std::string& cause) {
    // The C library passes no cause at all; say at least what happened.
    logger::Errorf("MQTT Lost错误: %s", cause.empty() ? "connection lost" : cause);
    core->callbacks.Interrupt();
    core->events->Post([weak] {
      if (auto self = weak.lock()) self->onLost();
    });
  });
  client_->set_message_callback([core = core_](mqtt::const_message_ptr msg) { core->deliver(msg); });
}

void MQTTClient::onConnected() { core_->callbacks.Notify(Callbacks::Event::kConnect, *this); }

void MQTTClient::onLost() {
  // The library's own first attempt comes only after the shortest wait; the
  // first new attempt is made at once.
  try {
    client_->reconnect();
  } catch (const std::exception&) {
    // Already reconnecting or closed: the library's retries go on regardless.
  }
  core_->callbacks.Notify(Callbacks::Event::kLost, *this);
}

void MQTTClient::Close() {
  try {
    client_->disconnect(static_cast<int>(kDisconnectGrace.count()))->wait();
  } catch (const std::exception&) {
    // Not connected: nothing to end.
  }
  core_->callbacks.Clear();
}

Result<void> MQTTClient::Consume(const Context&, const std::vector<std::string>& topic_params, int split_n,
                                 Handler handler) {
  const std::string filter = JoinTopic(topic_params, "/");
  core_->addRoute({filter, split_n, std::move(handler)});
  try {
    client_->subscribe(filter, 0)->wait();
    return {};
  } catch (const std::exception& e) {
    return Unexpected(fromPaho(e));
  }
}

Result<void> MQTTClient::Publish(const Context&, const std::vector<std::string>& topic_params,
                                 const std::string& payload) {
  try {
    client_->publish(JoinTopic(topic_params, "/"), payload.data(), payload.size(), 0, false)->wait();
    return {};
  } catch (const std::exception& e) {
    return Unexpected(fromPaho(e));
  }
}

Result<void> MQTTClient::UnSubscription(const Context&, const std::vector<std::string>& topic_params) {
  const std::string filter = JoinTopic(topic_params, "/");
  core_->removeRoute(filter);
  try {
    client_->unsubscribe(filter)->wait();
    return {};
  } catch (const std::exception& e) {
    return Unexpected(fromPaho(e));
  }
}
}  // namespace

Result<Client> NewMQTTClient(const config::MQTTSection& cfg, base::Executor& executor) {
  std::shared_ptr<MQTTClient> client;
  try {
    client = std::make_shared<MQTTClient>(
        std::make_unique<mqtt::async_client>(MQTTDNS(cfg), MQTTClientID(cfg.ClientIdPrefix)), cfg.Order, executor);
  } catch (const std::exception& e) {
    return Unexpected(fromPaho(e));
  }
  client->Start();
  if (auto r = client->Connect(MQTTConnectOptions(cfg)); !r) return Unexpected(r.error());
  return Client{client, [client] { client->Close(); }};
}
}  // namespace kestrune::mq
