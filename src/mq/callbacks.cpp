#include "src/mq/callbacks.h"

#include "src/logger/logger.h"
#include "src/mq/backoff.h"

namespace kestrune::mq {

void Callbacks::Add(std::shared_ptr<Callback> cb) {
  std::lock_guard lock(lock_);
  callbacks_.push_back(std::move(cb));
}

void Callbacks::Notify(Event event, MQ& mq) {
  const uint64_t seen = interrupts();
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<Callback>> failed;
  for (const auto& cb : callbacks_) {
    if (event == Event::kLost) {
      if (auto r = cb->Lost(mq); !r) logger::Errorf("lost callback err, %s", r.error());
    } else if (event == Event::kRestored) {
      if (auto r = cb->Restored(mq); !r) logger::Errorf("restored callback err, %s", r.error());
    } else if (auto r = cb->Connect(mq); !r) {
      logger::Errorf("connect callback err, %s", r.error());
      failed.push_back(cb);
    }
  }
  Backoff backoff;
  for (int attempt = 2; !failed.empty(); ++attempt) {
    if (!sleep(backoff.Next(), seen)) return;
    std::erase_if(failed, [&](const std::shared_ptr<Callback>& cb) {
      auto r = cb->Connect(mq);
      if (r) {
        logger::Infof("connect callback ok at attempt %d", attempt);
      } else {
        logger::Errorf("connect callback err, %s", r.error());
      }
      return r.has_value();
    });
  }
}

uint64_t Callbacks::interrupts() {
  std::lock_guard lock(interrupt_mu_);
  return interrupts_;
}

bool Callbacks::sleep(std::chrono::milliseconds wait, uint64_t seen) {
  std::unique_lock lock(interrupt_mu_);
  return !interrupted_.wait_for(lock, wait, [&] { return interrupts_ != seen; });
}

void Callbacks::Interrupt() {
  {
    std::lock_guard lock(interrupt_mu_);
    ++interrupts_;
  }
  interrupted_.notify_all();
}

void Callbacks::Clear() {
  Interrupt();
  std::lock_guard lock(lock_);
  callbacks_.clear();
}
}  // namespace kestrune::mq
