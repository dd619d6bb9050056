/*
 * Shares one broker connection between calling threads and a reader task that takes in deliveries.
 * Open logs in and starts readLoop, which waits for the socket without the lock, takes the lock to
 * read one frame and lets it go before a delivery reaches its sink. Requests hold the same lock
 * until their reply is in, and checked sorts that reply: a channel closed by the broker is
 * forgotten, any other failure ends the connection. The first failure stays in dead_, stops the
 * reader and is passed to on_failure_. Close ends the reader first and only then closes the
 * connection with the broker.
 */
#include "src/mq/amqp_conn.h"

#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/base/executor.h"
#include "src/base/printf.h"

namespace kestrune::mq {
namespace {
constexpr int kHeartbeatSeconds = 10;
// The library splits a longer message body over several frames.
constexpr int kFrameMax = 131072;
// The reader looks at the connection at least this often, so that heartbeats
// are sent while nothing else happens.
constexpr int kIdleWakeMs = 1000;
// How long a close waits for the lock and then for the broker's answer.
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// How often the reader, kept out by a publish, looks at its deadline.
constexpr auto kSendWatch = std::chrono::milliseconds(100);

// Splits into whole seconds and the rest in microseconds: 2500 ms gives 2 s and 500000 us.
timeval toTimeval(std::chrono::milliseconds d) {
  return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// The steady clock is used because a change of the system time must not end or prolong a publish.
int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Copies by length, so zero bytes survive and the string stays valid after the library reuses its
// buffers.
std::string text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

std::string exceptionText(uint16_t code, amqp_bytes_t reason) {
  return base::Sprintf("Exception (%d) Reason: %q", code, text(reason));
}
}  // namespace

// Gives an empty text for a normal reply. A close from the broker, of a channel or of the
// connection, is put as code and quoted reason, such as Exception (404) Reason: "no queue". The
// decoded struct may be cast only after the method id has been compared.
std::string AmqpReplyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return exceptionText(m->reply_code, m->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return exceptionText(m->reply_code, m->reply_text);
      }
      return base::Sprintf("unexpected server method 0x%08x", reply.reply.id);
    default:
      return "missing RPC reply type";
  }
}

AmqpConnection::AmqpConnection() : conn_(amqp_new_connection()) {}

// The reader task holds a shared pointer to the connection, so this cannot run while the loop
// still uses the socket or the descriptor.
AmqpConnection::~AmqpConnection() {
  amqp_destroy_connection(conn_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Returns a connection that is logged in and being read. On a failure before the task starts, the
// last pointer goes away here and the destructor frees what was made so far.
Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Open(const AmqpEndpoint& endpoint, base::Executor& executor,
                                                             OnFailure on_failure) {
  std::shared_ptr<AmqpConnection> c(new AmqpConnection());
  c->on_failure_ = std::move(on_failure);
  if (auto r = c->login(endpoint); !r) return Unexpected(r.error());
  c->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->wake_fd_ < 0) return Unexpected(Error::New("eventfd failed"));
  // Set before the task is handed over, so that a Close arriving before the loop has begun still
  // waits for it.
  c->reader_done_ = false;
  executor.Go([c] { c->readLoop(); });
  return c;
}

// Connects, sets the deadlines and logs in, all before the reader exists, so no lock is needed.
// The endpoint's timeout is also kept as the limit for each publish.
Result<void> AmqpConnection::login(const AmqpEndpoint& endpoint) {
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  if (socket == nullptr) return Unexpected(Error::New("cannot create a socket"));
  timeout_ = endpoint.timeout;
  const timeval deadline = toTimeval(timeout_);
  const int rc = amqp_socket_open_noblock(socket, endpoint.host.c_str(), endpoint.port, &deadline);
  if (rc != AMQP_STATUS_OK) {
    return Unexpected(Errorf("dial: %s", amqp_error_string2(rc)));
  }
  socket_fd_ = amqp_get_sockfd(conn_);
  // Must come before amqp_login, which would otherwise not be bound by the endpoint's timeout.
  if (amqp_set_handshake_timeout(conn_, &deadline) != AMQP_STATUS_OK ||
      amqp_set_rpc_timeout(conn_, &deadline) != AMQP_STATUS_OK) {
    return Unexpected(Error::New("cannot set the call deadline"));
  }
  const std::string vhost = endpoint.vhost.empty() ? "/" : endpoint.vhost;
  const amqp_rpc_reply_t reply = amqp_login(conn_, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds,
                                            AMQP_SASL_METHOD_PLAIN, endpoint.user.c_str(), endpoint.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return Unexpected(Error::New(AmqpReplyText(reply)));
  return {};
}

// Adds to the event counter, which makes the descriptor readable and ends the reader's poll at
// once. Several wakes before the next read merge into one.
void AmqpConnection::wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) std::ignore = ::write(wake_fd_, &one, sizeof one);
}

bool AmqpConnection::Alive() {
  std::lock_guard lock(mu_);
  return !dead_ && !stopping_;
}

// The caller must hold the lock. Death is looked at first, so the reason is part of the error; the
// second case covers calls that come in while Close waits for the reader.
Result<void> AmqpConnection::usable() const {
  if (dead_) return Unexpected(Errorf("channel/connection is not open: %s", dead_));
  if (stopping_) return Unexpected(Error::New("channel/connection is not open"));
  return {};
}

// The caller must hold the lock. Only the first error is kept, as later ones tend to be its
// consequences. No channel outlives its connection, so all are dropped, and the wake lets a reader
// asleep in poll notice the end at once.
void AmqpConnection::markDead(const Error& err) {
  if (!dead_) dead_ = err;
  channels_.clear();
  consumers_.clear();
  publish_channel_ = 0;
  wake();
}

// Setting the publish channel to 0 makes the next Publish open a new one, so a channel closed by
// the broker costs no more than that channel.
void AmqpConnection::forgetChannel(amqp_channel_t channel) {
  channels_.erase(channel);
  consumers_.erase(channel);
  if (channel == publish_channel_) publish_channel_ = 0;
}

Result<void> AmqpConnection::lastReply(amqp_channel_t channel) { return checked(amqp_get_rpc_reply(conn_), channel); }

Result<void> AmqpConnection::checked(const amqp_rpc_reply_t& reply, amqp_channel_t channel) {
  // A call may have read frames meant for the reader; let it see them now.
  if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) wake();
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
  const Error err = Error::New(AmqpReplyText(reply));
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // The broker's close has to be answered before the channel number can be used again. The
    // connection itself remains usable.
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    forgetChannel(channel);
    return Unexpected(err);
  }
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
  // Reached for a connection close, a library error such as a timeout, and any unexpected reply.
  // After a timeout a late answer could be taken for the reply to the next call, so the connection
  // is not used further.
  markDead(err);
  return Unexpected(err);
}

// Hands out numbers in a circle and skips those in use; the caller must hold the lock. Number 0
// belongs to the connection itself, so after the maximum comes 1: with a maximum of 3, the
// sequence is 1, 2, 3, 1. Each number is tried at most once per call.
Result<amqp_channel_t> AmqpConnection::openChannelLocked() {
  if (auto r = usable(); !r) return Unexpected(r.error());
  // A maximum of 0 means that no limit was agreed, which leaves the full 16-bit range.
  const int max = amqp_get_channel_max(conn_) > 0 ? amqp_get_channel_max(conn_) : 65535;
  for (int tries = 0; tries < max; ++tries) {
    const amqp_channel_t channel = next_channel_;
    next_channel_ = next_channel_ >= max ? 1 : next_channel_ + 1;
    if (channels_.contains(channel)) continue;
    amqp_channel_open(conn_, channel);
    if (auto r = lastReply(channel); !r) return Unexpected(r.error());
    channels_.insert(channel);
    return channel;
  }
  return Unexpected(Error::New("channel id space exhausted"));
}

Result<amqp_channel_t> AmqpConnection::OpenChannel() {
  std::lock_guard lock(mu_);
  return openChannelLocked();
}

// Does nothing for an unknown channel or a dead connection, so it may be called again. The channel
// is forgotten even when the broker's answer is an error.
void AmqpConnection::CloseChannel(amqp_channel_t channel) {
  std::lock_guard lock(mu_);
  if (dead_ || !channels_.contains(channel)) return;
  amqp_channel_close(conn_, channel, AMQP_REPLY_SUCCESS);
  std::ignore = lastReply(channel);
  forgetChannel(channel);
}

// The queue is private to this connection and goes away with it or with its last consumer. The
// x-expires argument, in milliseconds, also covers a queue that never gets a consumer: 60000
// removes it after one unused minute.
Result<void> AmqpConnection::DeclareQueue(amqp_channel_t channel, const std::string& queue,
                                          std::chrono::milliseconds unused_for) {
  std::lock_guard lock(mu_);
  if (auto r = usable(); !r) return r;
  amqp_table_entry_t expires{};
  expires.key = amqp_cstring_bytes("x-expires");
  expires.value.kind = AMQP_FIELD_KIND_I64;
  expires.value.value.i64 = unused_for.count();
  const amqp_table_t arguments{1, &expires};
  amqp_queue_declare(conn_, channel, amqp_cstring_bytes(queue.c_str()), /*passive=*/0, /*durable=*/0,
                     /*exclusive=*/1, /*auto_delete=*/1, arguments);
  return lastReply(channel);
}

// Declaring an exchange that exists with the same settings succeeds. With other settings the
// broker closes the channel, which checked then forgets, so the caller needs a new one.
Result<void> AmqpConnection::DeclareTopicExchange(amqp_channel_t channel, const std::string& exchange) {
  std::lock_guard lock(mu_);
  if (auto r = usable(); !r) return r;
  amqp_exchange_declare(conn_, channel, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"),
                        /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  return lastReply(channel);
}

Result<void> AmqpConnection::Bind(amqp_channel_t channel, const std::string& queue, const std::string& exchange,
                                  const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto r = usable(); !r) return r;
  amqp_queue_bind(conn_, channel, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  return lastReply(channel);
}

Result<void> AmqpConnection::Prefetch(amqp_channel_t channel, uint16_t count) {
  std::lock_guard lock(mu_);
  if (auto r = usable(); !r) return r;
  amqp_basic_qos(conn_, channel, 0, count, /*global=*/0);
  return lastReply(channel);
}

// Keeps one sink per channel: a second call on the same channel replaces the first. With no_ack
// set the broker counts a message as done once it is sent, so the sink has nothing to confirm and
// a message under way when the connection breaks is not sent again.
Result<void> AmqpConnection::Consume(amqp_channel_t channel, const std::string& queue, const std::string& tag,
                                     Sink sink) {
  std::lock_guard lock(mu_);
  if (auto r = usable(); !r) return r;
  // Registered first: deliveries may arrive before the reply.
  consumers_[channel] = std::make_shared<Consumer>(Consumer{tag, std::move(sink)});
  amqp_basic_consume(conn_, channel, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(tag.c_str()),
                     /*no_local=*/0, /*no_ack=*/1, /*exclusive=*/0, amqp_empty_table);
  auto r = lastReply(channel);
  if (!r) consumers_.erase(channel);
  return r;
}

// Ends every consumer with this tag and closes its channel; with no match it succeeds. The first
// error is returned, and the remaining channels are still tried. A delivery the reader has already
// picked up may reach its sink after this returns.
Result<void> AmqpConnection::Cancel(const std::string& tag) {
  std::lock_guard lock(mu_);
  if (auto r = usable(); !r) return r;
  // The channels are collected first, because the loop below erases from consumers_, and a failed
  // reply may empty it.
  std::vector<amqp_channel_t> tagged;
  for (const auto& [channel, consumer] : consumers_) {
    if (consumer->tag == tag) tagged.push_back(channel);
  }
  Result<void> result;
  for (const amqp_channel_t channel : tagged) {
    consumers_.erase(channel);
    amqp_basic_cancel(conn_, channel, amqp_cstring_bytes(tag.c_str()));
    auto r = lastReply(channel);
    if (!r) {
      if (result) result = r;
      continue;
    }
    amqp_channel_close(conn_, channel, AMQP_REPLY_SUCCESS);
    std::ignore = lastReply(channel);
    forgetChannel(channel);
  }
  return result;
}

// Success means that the message was handed to the socket, not that the broker routed it. If the
// exchange does not exist, the broker closes the channel later; the reader then forgets it and the
// next call opens another.
Result<void> AmqpConnection::Publish(const std::string& exchange, const std::string& key, const std::string& body) {
  std::lock_guard lock(mu_);
  if (auto r = usable(); !r) return r;
  if (publish_channel_ == 0) {
    auto channel = openChannelLocked();
    if (!channel) return Unexpected(channel.error());
    publish_channel_ = *channel;
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
  // The cast only satisfies the library's type. The length is passed along, so the body may hold
  // zero bytes.
  const amqp_bytes_t payload{body.size(), const_cast<char*>(body.data())};
  // The reader reads this value without the lock, which this thread holds for the whole send. With
  // a timeout of 5000 ms, the first look at or after that moment ends the send.
  send_deadline_ = steadyNanos() + std::chrono::nanoseconds(timeout_).count();
  const int rc = amqp_basic_publish(conn_, publish_channel_, amqp_cstring_bytes(exchange.c_str()),
                                    amqp_cstring_bytes(key.c_str()), /*mandatory=*/0, /*immediate=*/0, &props, payload);
  send_deadline_ = 0;
  if (rc == AMQP_STATUS_OK) return {};
  // When the reader cut the socket, the library's own text would only speak of a socket error, so
  // the actual cause is named instead.
  const Error err = send_ended_ ? Errorf("publish not taken by the broker within %d ms", timeout_.count())
                                : Error::New(amqp_error_string2(rc));
  // A send that failed midway may have left part of a frame on the wire, after which the stream
  // cannot be continued.
  markDead(err);
  return Unexpected(err);
}

// Waits in slices of 100 ms instead of blocking, since the thread that holds the lock may be stuck
// in a send that only this one can end.
std::unique_lock<std::timed_mutex> AmqpConnection::lockForReader() {
  std::unique_lock lock(mu_, std::defer_lock);
  while (!lock.try_lock_for(kSendWatch)) endStalledSend();
  return lock;
}

// Runs without the lock and so touches only the send deadline, the flag and the socket number. A
// deadline of 0 means that no publish is being sent. The exchange lets just one call get as far as
// the shutdown.
void AmqpConnection::endStalledSend() {
  const int64_t deadline = send_deadline_;
  if (deadline == 0 || steadyNanos() < deadline || send_ended_.exchange(true)) return;
  // Wakes the writer blocked in poll or send with an error.
  ::shutdown(socket_fd_, SHUT_RDWR);
}

// Returns false when the loop has to end, and true when it is worth trying to read. The lock is
// released before poll, so that other threads can use the connection while it is quiet.
bool AmqpConnection::waitReadable() {
  {
    auto lock = lockForReader();
    if (stopping_ || dead_) return false;
    if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) return true;
  }
  pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  ::poll(fds, 2, kIdleWakeMs);
  // Reading resets the counter; otherwise each later poll would return at once and the loop would
  // spin.
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    std::ignore = ::read(wake_fd_, &count, sizeof count);
  }
  // True after a mere timeout as well, since the read that follows is what sends a due heartbeat.
  return true;
}

void AmqpConnection::readLoop() {
  while (waitReadable()) {
    auto lock = lockForReader();
    if (stopping_ || dead_) break;
    amqp_frame_t frame;
    // A zero wait, because another call may have taken the data between poll and this lock. The
    // result is then a timeout and the loop goes back to waiting.
    timeval now{0, 0};
    // Also sends a heartbeat when one is due.
    const int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &now);
    if (rc == AMQP_STATUS_TIMEOUT) continue;
    if (rc != AMQP_STATUS_OK) {
      markDead(Error::New(amqp_error_string2(rc)));
      break;
    }
    auto hand_over = handleFrame(frame);
    // The frame points into these buffers, so they are released only after handleFrame has copied
    // what it needs.
    amqp_maybe_release_buffers(conn_);
    // The sink runs unlocked, so it may publish or cancel on this same connection and a slow one
    // does not hold up other threads. It must not call Close, which would wait for the very loop
    // it runs in.
    lock.unlock();
    if (hand_over) hand_over();
  }
  Error failure;
  {
    std::lock_guard lock(mu_);
    // An end asked for through Close is not a failure, so the callback is skipped then.
    if (!stopping_) failure = dead_;
    reader_done_ = true;
    reader_done_cv_.notify_all();
  }
  // Called once at most, after reader_done_ is set and without the lock, so a Close from inside
  // the callback does not wait for itself.
  if (failure && on_failure_) on_failure_(*this, failure);
}

// Deals with one frame under the lock and returns what is to run after it is released, or an empty
// function. Frames other than methods are skipped; the header and body of a delivery are read
// together with its deliver method.
std::function<void()> AmqpConnection::handleFrame(const amqp_frame_t& frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return {};
  const amqp_channel_t channel = frame.channel;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* deliver = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
      AmqpDelivery delivery{text(deliver->routing_key), {}};
      amqp_message_t message;
      // The body is read even if nobody listens any more, as its frames would otherwise remain in
      // the stream.
      if (!checked(amqp_read_message(conn_, channel, &message, 0), channel)) return {};
      delivery.body = text(message.body);
      amqp_destroy_message(&message);
      const auto it = consumers_.find(channel);
      if (it == consumers_.end()) return {};
      // Sharing the consumer keeps its sink alive even if a Cancel removes the entry before the
      // function runs.
      return [consumer = it->second, delivery = std::move(delivery)]() mutable { consumer->sink(std::move(delivery)); };
    }
    case AMQP_BASIC_CANCEL_METHOD:  // the broker ended the consumer (its queue went away)
      // Only the consumer goes; the channel stays open and known.
      consumers_.erase(channel);
      return {};
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      forgetChannel(channel);
      return {};
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
      const Error err = Error::New(exceptionText(close->reply_code, close->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      markDead(err);
      return {};
    }
    default:
      return {};
  }
}

// Sets stopping_, waits for the reader to leave and then closes the connection alone. A second
// call returns success at once, even while the first is still waiting.
Result<void> AmqpConnection::Close() {
  std::unique_lock lock(mu_, std::defer_lock);
  // A publish the broker stopped taking holds the lock up to its deadline; a
  // close does not wait that long for it, it ends it.
  if (!lock.try_lock_for(kCloseTimeout)) {
    ::shutdown(socket_fd_, SHUT_RDWR);
    lock.lock();
  }
  if (stopping_) return {};
  stopping_ = true;
  wake();
  // Waiting releases the lock, which the reader needs to see stopping_ and to report its end.
  // After this no other thread reads from the socket.
  reader_done_cv_.wait(lock, [this] { return reader_done_; });
  // A connection that had already failed gets no closing exchange; the caller gets an error
  // instead.
  if (dead_) return Unexpected(Errorf("Exception (504) Reason: %q", "channel/connection is not open"));
  // A broker that no longer answers must not hold up a stop for the whole
  // call deadline.
  const timeval deadline = toTimeval(kCloseTimeout);
  std::ignore = amqp_set_rpc_timeout(conn_, &deadline);
  const amqp_rpc_reply_t reply = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  // Set whether or not the broker answered properly, so that later calls fail with this reason
  // instead of using the closed socket.
  dead_ = Error::New("connection closed");
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return Unexpected(Error::New(AmqpReplyText(reply)));
  return {};
}
}  // namespace kestrune::mq
