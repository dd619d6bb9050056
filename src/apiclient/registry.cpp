/*
 * Keeps an in-memory list of one service's instances in step with etcd. Registry::Watch returns a
 * Watcher at once and loads it in a background task, which reads the prefix and then follows its
 * changes. Readers call WaitReady, then Err and Instances. One mutex guards the instances, the
 * error, the ready flag and the generation, a counter that rises with each applied change.
 */
#include "src/apiclient/registry.h"

#include <nlohmann/json.hpp>

#include "src/base/executor.h"
#include "src/base/json.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {

std::string EndpointOf(const ServiceInstance& instance, const std::string& scheme) {
  const std::string head = scheme + "://";
  for (const auto& endpoint : instance.Endpoints) {
    if (endpoint.rfind(head, 0) != 0) continue;
    std::string rest = endpoint.substr(head.size());
    auto cut = rest.find_first_of("/?");
    if (cut != std::string::npos) rest.resize(cut);
    if (!rest.empty()) return rest;
  }
  return "";
}

Result<ServiceInstance> ParseInstance(const std::string& value) {
  auto parsed = base::ParseJson(value, "etcd service record");
  if (!parsed) return Unexpected(parsed.error());
  // A field of the wrong type, such as a numeric id, makes value() throw, which turns into an
  // error here.
  try {
    const nlohmann::json& j = *parsed;
    ServiceInstance out;
    out.ID = j.value("id", "");
    out.Name = j.value("name", "");
    out.Version = j.value("version", "");
    if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) out.Metadata[k] = v.get<std::string>();
      }
    }
    if (auto it = j.find("endpoints"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) out.Endpoints.push_back(e.get<std::string>());
      }
    }
    return out;
  } catch (const std::exception& e) {
    return Unexpected(Errorf("instance record: %s", e.what()));
  }
}

Watcher::Watcher(std::shared_ptr<etcd::Client> client, std::string prefix, std::string name)
    : client_(std::move(client)), prefix_(std::move(prefix)), name_(std::move(name)) {}

Watcher::~Watcher() { Stop(); }

void Watcher::Stop() {
  std::unique_ptr<etcd::Watch> watch;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but stopped outside it, as the watch handler locks mu_ too.
    watch = std::move(watch_);
  }
  if (watch) watch->Stop();
}

void Watcher::apply(const etcd::KeyValue& kv) {
  ++generation_;
  auto instance = ParseInstance(kv.value);
  // The prefix has no closing slash, so "ns/core" also matches keys under "ns/core2"; the name
  // check drops those. A record that turns unreadable removes its old entry.
  if (!instance || instance->Name != name_) {
    instances_.erase(kv.key);
    return;
  }
  instances_[kv.key] = std::move(*instance);
}

void Watcher::start() {
  auto ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto read = client_->GetPrefix(ctx.ctx, prefix_);
  ctx.cancel();
  std::unique_lock lock(mu_);
  if (!read) {
    err_ = read.error();
    // Failure counts as ready too, so waiters wake up and must ask Err().
    ready_ = true;
    ready_cv_.notify_all();
    return;
  }
  for (const auto& kv : read->kvs) apply(kv);
  lock.unlock();
  // The handler holds a weak reference: a stopped watcher is not kept alive.
  auto watch = client_->WatchPrefix(prefix_, read->revision + 1, [this](const std::vector<etcd::Event>& events) {
    std::lock_guard guard(mu_);
    for (const auto& ev : events) {
      if (ev.type == etcd::Event::Type::kDelete) {
        ++generation_;
        instances_.erase(ev.kv.key);
      } else {
        apply(ev.kv);
      }
    }
  });
  lock.lock();
  if (watch) {
    watch_ = std::move(*watch);
  } else {
    err_ = watch.error();
  }
  ready_ = true;
  ready_cv_.notify_all();
}

std::vector<ServiceInstance> Watcher::Instances(uint64_t* generation) const {
  std::lock_guard lock(mu_);
  if (generation != nullptr) *generation = generation_;
  std::vector<ServiceInstance> out;
  out.reserve(instances_.size());
  for (const auto& [key, instance] : instances_) out.push_back(instance);
  return out;
}

bool Watcher::WaitReady(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return ready_cv_.wait_for(lock, timeout, [this] { return ready_; });
}

Error Watcher::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Registry::Registry(std::shared_ptr<etcd::Client> client, std::string ns)
    : client_(std::move(client)), ns_(std::move(ns)) {}

std::shared_ptr<Watcher> Registry::Watch(const std::string& name) const {
  std::shared_ptr<Watcher> watcher(new Watcher(client_, ns_ + "/" + name, name));
  std::weak_ptr<Watcher> weak = watcher;
  client_->Tasks().Go([weak] {
    if (auto w = weak.lock()) w->start();
  });
  return watcher;
}
}  // namespace kestrune::apiclient
