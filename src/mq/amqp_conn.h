// One AMQP 0-9-1 connection on rabbitmq-c, shared by many threads. It does
// not reconnect: once failed it stays failed, and its owner opens another.
//
// rabbitmq-c connections are not thread-safe, so every use of the connection
// holds mu_. A reader task owns the socket between calls: it waits for input
// without the lock, then takes the lock to read one frame at a time, hands
// deliveries to the consumer of their channel, answers the broker's channel
// and connection closes, and wakes at least once a second so that heartbeats
// go out while the connection is idle.
//
// Every call to the broker has a deadline (AmqpEndpoint::timeout): the dial,
// the login and each RPC by rabbitmq-c itself. A publish has none there (it
// writes until the socket takes everything), so the reader, while it waits
// for the lock a stalled publish holds, shuts the socket down once the
// publish is past its deadline: the publish fails and the connection with it.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "src/base/error.h"
#include "src/base/executor.h"

namespace kestrune::mq {

struct AmqpDelivery {
  std::string routing_key;
  std::string body;
};

struct AmqpEndpoint {
  std::string host;
  int port = 0;
  std::string user, password, vhost;
  // The deadline of each call to the broker.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

class AmqpConnection : public std::enable_shared_from_this<AmqpConnection> {
 public:
  // Called on the reader task for every delivery of one consumer, in arrival
  // order. Must return quickly.
  using Sink = std::function<void(AmqpDelivery)>;
  // Called once, on the reader task, when the connection failed (the broker
  // closed it, the socket broke, heartbeats stopped, a call failed or ran out
  // of time); never after Close(). It may call Close(), which returns at once then.
  using OnFailure = std::function<void(const AmqpConnection& failed, const Error& cause)>;

  // Opens the socket, logs in with a 10 s heartbeat and starts the reader task
  // on `executor`.
  [[nodiscard]] static Result<std::shared_ptr<AmqpConnection>> Open(const AmqpEndpoint& endpoint,
                                                                    base::Executor& executor,
                                                                    OnFailure on_failure = nullptr);
  ~AmqpConnection();

  // False once the connection failed or was closed.
  [[nodiscard]] bool Alive();

  [[nodiscard]] Result<amqp_channel_t> OpenChannel();
  void CloseChannel(amqp_channel_t channel);
  // A queue of this connection alone: transient, exclusive (gone with the
  // connection, however it ends), auto-deleted (gone with its last consumer)
  // and expiring after `unused_for` without a consumer ("x-expires").
  [[nodiscard]] Result<void> DeclareQueue(amqp_channel_t channel, const std::string& queue,
                                          std::chrono::milliseconds unused_for);
  // Kind "topic", durable, not auto-deleted, not internal.
  [[nodiscard]] Result<void> DeclareTopicExchange(amqp_channel_t channel, const std::string& exchange);
  [[nodiscard]] Result<void> Bind(amqp_channel_t channel, const std::string& queue, const std::string& exchange,
                                  const std::string& key);
  [[nodiscard]] Result<void> Prefetch(amqp_channel_t channel, uint16_t count);
  // Starts an auto-acknowledged, non-exclusive consumer; `sink` gets its deliveries.
  [[nodiscard]] Result<void> Consume(amqp_channel_t channel, const std::string& queue, const std::string& tag,
                                     Sink sink);
  // Cancels every consumer tagged `tag` and closes its channel.
  [[nodiscard]] Result<void> Cancel(const std::string& tag);
  // Publishes on the connection's publishing channel ("text/plain", non-persistent).
  [[nodiscard]] Result<void> Publish(const std::string& exchange, const std::string& key, const std::string& body);
  // Stops the reader and closes the connection; returns the close failure, if
  // any. Waits at most two seconds for the broker's answer, and as long for a
  // publish under way, which it then ends.
  [[nodiscard]] Result<void> Close();

 private:
  struct Consumer {
    std::string tag;
    Sink sink;
  };

  AmqpConnection();
  [[nodiscard]] Result<void> login(const AmqpEndpoint& endpoint);
  void readLoop();
  bool waitReadable();
  // Takes mu_ for the reader, ending a publish stalled past its deadline meanwhile.
  std::unique_lock<std::timed_mutex> lockForReader();
  void endStalledSend();
  // Needs mu_; returns the hand-over of a delivery, to be run without mu_.
  std::function<void()> handleFrame(const amqp_frame_t& frame);
  [[nodiscard]] Result<amqp_channel_t> openChannelLocked();
  // The outcome of the last call on `channel`; the broker's channel or
  // connection close is answered here. Needs mu_.
  [[nodiscard]] Result<void> lastReply(amqp_channel_t channel);
  [[nodiscard]] Result<void> checked(const amqp_rpc_reply_t& reply, amqp_channel_t channel);
  [[nodiscard]] Result<void> usable() const;
  void markDead(const Error& err);
  void wake();
  void forgetChannel(amqp_channel_t channel);

  amqp_connection_state_t conn_;
  int wake_fd_ = -1;
  int socket_fd_ = -1;  // set before the reader starts
  std::chrono::milliseconds timeout_{0};
  OnFailure on_failure_;
  // The steady-clock deadline (in ns) of the publish writing now, 0 when none;
  // read by the reader without mu_.
  std::atomic<int64_t> send_deadline_{0};
  std::atomic<bool> send_ended_{false};  // the reader shut the socket on a stalled publish

  // State below is guarded by mu_.
  std::timed_mutex mu_;
  std::condition_variable_any reader_done_cv_;
  bool reader_done_ = true;
  bool stopping_ = false;
  Error dead_;  // set once the connection failed or was closed
  std::set<amqp_channel_t> channels_;
  std::map<amqp_channel_t, std::shared_ptr<Consumer>> consumers_;
  amqp_channel_t next_channel_ = 1;
  amqp_channel_t publish_channel_ = 0;  // 0 while none is open
};

// The text of a failed rabbitmq-c call.
std::string AmqpReplyText(const amqp_rpc_reply_t& reply);
}  // namespace kestrune::mq
