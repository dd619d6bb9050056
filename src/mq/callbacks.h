// The connection-event receivers of one transport. Add and Notify take the
// same exclusive lock, so a registration waits for a notification in progress
// and notifications never overlap. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "src/mq/mq.h"

namespace kestrune::mq {

class Callbacks {
 public:
  enum class Event { kConnect, kLost };

  void Add(std::shared_ptr<Callback> cb);
  // Calls every receiver in registration order with `mq`. A receiver's error
  // is logged at fatal level ("connect callback err, %s" / "lost callback err, %s")
  // and ends the process with status 1.
  void Notify(Event event, MQ& mq);
  // Drops every receiver (they may hold the transport in turn).
  void Clear();

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<Callback>> callbacks_;  // guarded by lock_
};
}  // namespace kestrune::mq
