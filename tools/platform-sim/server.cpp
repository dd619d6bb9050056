#include "tools/platform-sim/server.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestrune::platformsim {
// Answers a busy service holds back, sent each at its time by one thread, so
// that a thousand slow calls hold no thousand server threads.
class DelayedAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  DelayedAnswers() : thread_([this] { loop(); }) {}
  ~DelayedAnswers() { Flush(); }

  void After(std::chrono::milliseconds after, std::function<void()> answer) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        due_.emplace(Clock::now() + after, std::move(answer));
        cv_.notify_one();
        return;
      }
    }
    answer();  // the server is going away: nothing waits any more
  }

  // Sends every held answer now; later ones leave at once. A server waits for
  // its calls' answers before it stops.
  void Flush() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty() && stopped_) return;
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (!stopped_ && first->first > Clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto answer = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      answer();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> due_;  // guarded by mu_
  bool stopped_ = false;                                         // guarded by mu_
  std::thread thread_;
};

namespace {
// One call: reads the request (every message of a client stream), lets the
// platform answer, writes the reply (each message of a server stream) and
// finishes.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(Platform& platform, DelayedAnswers& delayed, std::string instance,
              grpc::GenericCallbackServerContext* context)
      : platform_(platform),
        delayed_(delayed),
        instance_(std::move(instance)),
        context_(context),
        streaming_(Platform::StreamingOf(context->method())) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      requests_.push_back(bytes());
      if (streaming_.client) {
        StartRead(&request_);
        return;
      }
    } else if (!streaming_.client) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    } else if (context_->IsCancelled()) {
      // A client stream the caller abandoned is not served: it must not use up a script.
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by the client"));
      return;
    }
    if (streaming_.Any()) {
      answerStream();
      return;
    }
    auto outcome = platform_.Serve(context_->method(), metadata(), requests_[0], instance_);
    if (!outcome.status.ok()) {
      Finish(outcome.status);
      return;
    }
    grpc::Slice slice(outcome.reply);
    reply_ = grpc::ByteBuffer(&slice, 1);
    if (outcome.after.count() > 0) {
      delayed_.After(outcome.after, [this] { StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK); });
      return;
    }
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // Only streamed replies are written one by one.
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
      return;
    }
    writeNext();
  }

  void OnDone() override { delete this; }

 private:
  void answerStream() {
    stream_ = platform_.ServeStream(context_->method(), metadata(), requests_, instance_);
    writeNext();
  }

  void writeNext() {
    if (!stream_.status.ok() || next_ == stream_.replies.size()) {
      Finish(stream_.status);
      return;
    }
    grpc::Slice slice(stream_.replies[next_++]);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&reply_);
  }

  Metadata metadata() const {
    Metadata out;
    for (const auto& [key, value] : context_->client_metadata()) {
      out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    return out;
  }

  std::string bytes() {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!request_.Dump(&slices).ok()) return out;
    for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }

  Platform& platform_;
  DelayedAnswers& delayed_;
  const std::string instance_;
  grpc::GenericCallbackServerContext* context_;
  const Platform::Streaming streaming_;
  grpc::ByteBuffer request_, reply_;
  std::vector<std::string> requests_;
  Platform::StreamOutcome stream_;
  size_t next_ = 0;
};

class GenericService final : public grpc::CallbackGenericService {
 public:
  GenericService(Platform& platform, DelayedAnswers& delayed) : platform_(platform), delayed_(delayed) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new CallReactor(platform_, delayed_, instance(), context);
  }

  // The id may name the port, which is known only once the server listens.
  void SetInstance(std::string id) {
    std::lock_guard lock(mu_);
    instance_ = std::move(id);
  }

 private:
  std::string instance() const {
    std::lock_guard lock(mu_);
    return instance_;
  }

  Platform& platform_;
  DelayedAnswers& delayed_;
  mutable std::mutex mu_;
  std::string instance_;  // guarded by mu_
};
}  // namespace

Result<std::unique_ptr<SimServer>> SimServer::Start(Platform& platform, ServerOptions options) {
  std::unique_ptr<SimServer> sim(new SimServer());
  sim->options_ = std::move(options);
  sim->delayed_ = std::make_unique<DelayedAnswers>();
  auto service = std::make_unique<GenericService>(platform, *sim->delayed_);
  GenericService& generic = *service;
  sim->service_ = std::move(service);

  grpc::ServerBuilder builder;
  // Without this, a second server could silently share a port already in use.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(sim->options_.host + ":" + std::to_string(sim->options_.port),
                           grpc::InsecureServerCredentials(), &sim->port_);
  builder.RegisterCallbackGenericService(sim->service_.get());
  sim->server_ = builder.BuildAndStart();
  if (sim->server_ == nullptr || sim->port_ == 0) {
    return Unexpected(Errorf("platform-sim cannot listen on %s:%d", sim->options_.host, sim->options_.port));
  }
  if (sim->options_.id.empty()) sim->options_.id = "platform-sim-" + std::to_string(sim->port_);
  generic.SetInstance(sim->options_.id);
  auto http = HttpServer::Start(platform, sim->options_.host, 0, sim->options_.id);
  if (!http) return Unexpected(http.error());
  sim->http_ = std::move(*http);
  return sim;
}

SimServer::~SimServer() { Shutdown(); }

std::string SimServer::address() const { return options_.host + ":" + std::to_string(port_); }

std::string SimServer::http_address() const { return http_ ? options_.host + ":" + std::to_string(http_->port()) : ""; }

InstanceInfo SimServer::Info(std::string version) const {
  return {options_.id, std::move(version), options_.metadata, address(), http_address()};
}

void SimServer::Shutdown() {
  if (http_) http_->Shutdown();
  if (server_ == nullptr) return;
  delayed_->Flush();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}
}  // namespace kestrune::platformsim
