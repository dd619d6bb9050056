// The names of the queues the RabbitMQ transport consumes from. Each client
// declares a queue of its own per subscription, so every process of a
// deployment (replicas included) gets every message its binding matches,
// instead of the broker dealing messages out among processes sharing a queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::mq {

// Who declares the queues: the host, the process and a random draw that tells
// two clients of one process (or two processes of one pid on hosts of one
// name) apart.
struct QueueOwner {
  std::string host;
  int64_t pid = 0;
  uint32_t token = 0;
};

// This process's host name and pid with a fresh random token.
QueueOwner ThisProcess();

// The queue name "<base>.<host>.<pid>.<token as 8 hex digits>.<n>" (`n` tells
// the queues of one owner apart: one per subscription per connection). Every
// character AMQP does not allow in a queue name (letters, digits, "-", "_",
// ".", ":") becomes "_"; an empty `base` is "kestrune", and a long one is cut
// so that the whole name keeps to AMQP's 127 characters; the host keeps at
// most 64.
std::string OwnQueueName(std::string_view base, const QueueOwner& owner, uint64_t n);
}  // namespace kestrune::mq
