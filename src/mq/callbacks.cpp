#include "src/mq/callbacks.h"

#include "src/logger/logger.h"

namespace kestrune::mq {

void Callbacks::Add(std::shared_ptr<Callback> cb) {
  std::lock_guard lock(lock_);
  callbacks_.push_back(std::move(cb));
}

void Callbacks::Notify(Event event, MQ& mq) {
  std::lock_guard lock(lock_);
  for (const auto& cb : callbacks_) {
    if (event == Event::kConnect) {
      if (auto r = cb->Connect(mq); !r) logger::Fatalf("connect callback err, %s", r.error());
    } else {
      if (auto r = cb->Lost(mq); !r) logger::Fatalf("lost callback err, %s", r.error());
    }
  }
}

void Callbacks::Clear() {
  std::lock_guard lock(lock_);
  callbacks_.clear();
}
}  // namespace kestrune::mq
