// The connection-event receivers of one transport. Add and Notify take the
// same exclusive lock, so a registration waits for a notification in progress
// and notifications never overlap. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "src/mq/mq.h"

namespace kestrune::mq {

class Callbacks {
 public:
  enum class Event { kConnect, kLost, kRestored };

  void Add(std::shared_ptr<Callback> cb);
  // Calls every receiver in registration order with `mq`. A receiver's error
  // is logged at error level ("connect callback err, %s" / "lost callback err,
  // %s" / "restored callback err, %s"). A receiver whose Connect failed is called again on the reconnection
  // back-off (Backoff) until it succeeds, or until Interrupt or Clear: every
  // replica reconnects at once, and a broker that fails them all right after
  // accepting them must not end them all. The caller waits meanwhile.
  void Notify(Event event, MQ& mq);
  // The connection went or came back: retries under way end, since the
  // notification of that change follows.
  void Interrupt();
  // Ends retries under way and drops every receiver (they may hold the
  // transport in turn).
  void Clear();

 private:
  uint64_t interrupts();
  // Waits `wait`; false when interrupted after the `seen`th interrupt.
  bool sleep(std::chrono::milliseconds wait, uint64_t seen);

  std::mutex lock_;
  std::vector<std::shared_ptr<Callback>> callbacks_;  // guarded by lock_
  // Not lock_: an interrupt must reach a notification that holds it.
  std::mutex interrupt_mu_;
  std::condition_variable interrupted_;
  uint64_t interrupts_ = 0;  // guarded by interrupt_mu_
};
}  // namespace kestrune::mq
