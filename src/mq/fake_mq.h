// An in-memory MQ for other packages' tests: topics are joined with "/" and
// matched with MQTT wildcards, and messages are delivered on the caller's
// thread, so a test needs no broker and no sleeps. Thread-safe; handlers and
// callbacks are called without the fake's lock held.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/mq/mq.h"
#include "src/mq/topic.h"

namespace kestrune::mq {

class FakeMQ final : public MQ {
 public:
  struct Subscription {
    std::string filter;
    int split_n;
    Handler handler;
  };

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(cb));
  }

  bool IsConnected() const override { return connected; }

  Result<void> Consume(const Context&, const std::vector<std::string>& topic_params, int split_n,
                       Handler handler) override {
    if (fail_consume) return Unexpected(Error::New("fake: consume refused"));
    std::lock_guard lock(mu_);
    subscriptions_.push_back({JoinTopic(topic_params, "/"), split_n, std::move(handler)});
    return {};
  }

  // Records the message, then delivers it like the broker would.
  Result<void> Publish(const Context&, const std::vector<std::string>& topic_params,
                       const std::string& payload) override {
    if (fail_publish) return Unexpected(Error::New("fake: publish refused"));
    const std::string topic = JoinTopic(topic_params, "/");
    {
      std::lock_guard lock(mu_);
      published_.emplace_back(topic, payload);
    }
    Deliver(topic, payload);
    return {};
  }

  Result<void> UnSubscription(const Context&, const std::vector<std::string>& topic_params) override {
    const std::string filter = JoinTopic(topic_params, "/");
    std::lock_guard lock(mu_);
    std::erase_if(subscriptions_, [&](const Subscription& s) { return s.filter == filter; });
    return {};
  }

  // Calls every subscription whose filter matches `topic`, in subscription order.
  void Deliver(const std::string& topic, const std::string& payload) {
    for (const auto& s : Subscriptions()) {
      if (MatchTopic(s.filter, topic)) s.handler(topic, SplitN(topic, "/", s.split_n), payload);
    }
  }

  // A reconnection: every registered Connect in order; the first error is returned.
  Result<void> Reconnect() { return notify(true); }
  // A lost connection: every registered Lost in order; the first error is returned.
  Result<void> Lose() { return notify(false); }

  std::vector<Subscription> Subscriptions() const {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }
  std::vector<std::pair<std::string, std::string>> Published() const {
    std::lock_guard lock(mu_);
    return published_;
  }

  // Public switches, like leveldb's ErrorEnv.
  bool fail_consume = false;
  bool fail_publish = false;
  std::atomic<bool> connected{true};

 private:
  Result<void> notify(bool connect) {
    std::vector<std::shared_ptr<mq::Callback>> callbacks;
    {
      std::lock_guard lock(mu_);
      callbacks = callbacks_;
    }
    for (const auto& cb : callbacks) {
      auto r = connect ? cb->Connect(*this) : cb->Lost(*this);
      if (!r) return r;
    }
    return {};
  }

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::vector<Subscription> subscriptions_;
  std::vector<std::pair<std::string, std::string>> published_;
};
}  // namespace kestrune::mq
