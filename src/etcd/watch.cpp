/*
 * Follows the keys under a prefix on an executor task that opens one etcd stream after another
 * until told to stop. Each response goes through deliver, which hands its events to the handler
 * and moves next_revision forward, so the following stream resumes where this one left off.
 * Between streams the task renews a refused token, changes endpoint when one is unavailable, and
 * waits. The handle shares a WatchState with the task: Stop sets a flag, cancels the open stream
 * and waits for the task to finish.
 */
#include "src/etcd/watch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "proto/etcd/rpc.grpc.pb.h"
#include "src/base/executor.h"
#include "src/logger/logger.h"

namespace kestrune::etcd {
namespace {
constexpr auto kRetryMin = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::seconds(5);

// State shared between the handle and the task. Guarded by mu.
struct WatchState {
  // These four are set before the task starts and then used by the task alone, which therefore
  // reads them without mu.
  std::shared_ptr<Connection> conn;
  std::string prefix;
  int64_t next_revision = 0;  // 0 = from now
  WatchHandler handler;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool finished = false;
  // Points at a local of runStream, so it is null whenever no stream is open.
  grpc::ClientContext* stream_context = nullptr;
  std::thread::id task_thread;
};

class StreamWatch final : public Watch {
 public:
  explicit StreamWatch(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}
  ~StreamWatch() override { Stop(); }

  void Stop() override {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    // Cancelled under mu, since runStream clears the pointer under the same lock before its
    // context is destroyed.
    if (state_->stream_context) state_->stream_context->TryCancel();
    state_->cv.notify_all();
    // The handler runs on the task's thread, which alone can set finished: waiting here would
    // deadlock.
    if (state_->task_thread == std::this_thread::get_id()) return;  // Stop from inside the handler
    state_->cv.wait(lock, [&] { return state_->finished; });
  }

 private:
  std::shared_ptr<WatchState> state_;
};

bool stopping(WatchState& s) {
  std::lock_guard lock(s.mu);
  return s.stopping;
}

// Delivers one response; returns false when the server ended the watch.
bool deliver(WatchState& s, const etcdserverpb::WatchResponse& response) {
  // Pins "from now" to a revision: created at 41, the watch resumes from 42 even if the stream
  // breaks before its first event.
  if (response.created() && s.next_revision == 0) s.next_revision = response.header().revision() + 1;
  if (response.canceled()) {
    // A compacted start revision: carry on from the oldest one still kept.
    if (response.compact_revision() > 0) s.next_revision = response.compact_revision();
    // The server reports a refused token here rather than in the stream's status.
    if (response.cancel_reason().find("invalid auth token") != std::string::npos) {
      std::ignore = s.conn->Authenticate();
      return false;
    }
    logger::Warnf("etcd watch %s canceled: %s", s.prefix, response.cancel_reason());
    return false;
  }
  if (response.events_size() == 0) return true;
  std::vector<Event> events;
  events.reserve(response.events_size());
  for (const auto& e : response.events()) {
    events.push_back(
        {e.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut, keyValueFromProto(e.kv())});
  }
  s.next_revision = events.back().kv.mod_revision + 1;
  // Called without mu, so the handler may call Stop.
  if (!stopping(s)) s.handler(events);
  return true;
}

// One stream from creation to its end; returns its final status.
grpc::Status runStream(WatchState& s) {
  grpc::ClientContext cc;
  s.conn->Authorize(cc);
  {
    std::lock_guard lock(s.mu);
    // Checked under the lock that publishes the context: a Stop either is seen here or finds the
    // context to cancel.
    if (s.stopping) return grpc::Status::CANCELLED;
    s.stream_context = &cc;
  }
  auto stub = etcdserverpb::Watch::NewStub(s.conn->Channel());
  auto stream = stub->Watch(&cc);
  etcdserverpb::WatchRequest request;
  auto* create = request.mutable_create_request();
  create->set_key(s.prefix);
  create->set_range_end(prefixRangeEnd(s.prefix));
  create->set_start_revision(s.next_revision);
  if (stream->Write(request)) {
    etcdserverpb::WatchResponse response;
    while (stream->Read(&response) && deliver(s, response)) {
    }
  }
  // The loop may have ended with the stream still open; cancelling keeps Finish from waiting on
  // the server.
  cc.TryCancel();
  grpc::Status status = stream->Finish();
  std::lock_guard lock(s.mu);
  s.stream_context = nullptr;
  return status;
}

void runWatch(const std::shared_ptr<WatchState>& s) {
  {
    std::lock_guard lock(s->mu);
    s->task_thread = std::this_thread::get_id();
  }
  auto delay = kRetryMin;
  while (!stopping(*s)) {
    const int64_t before = s->next_revision;
    const grpc::Status status = runStream(*s);
    if (stopping(*s)) break;
    if (isInvalidToken(status)) std::ignore = s->conn->Authenticate();
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) s->conn->Rotate(s->conn->Channel());
    // Without progress the wait doubles, 200 ms, 400 ms and so on up to 5 s; a moved revision
    // resets it to 100 ms.
    delay = s->next_revision != before ? kRetryMin : std::min<std::chrono::milliseconds>(delay * 2, kRetryMax);
    std::unique_lock lock(s->mu);
    s->cv.wait_for(lock, delay, [&] { return s->stopping; });
  }
  std::lock_guard lock(s->mu);
  s->finished = true;
  s->cv.notify_all();
}
}  // namespace

std::unique_ptr<Watch> startWatch(base::Executor& executor, std::shared_ptr<Connection> conn, std::string prefix,
                                  int64_t start_revision, WatchHandler handler) {
  auto state = std::make_shared<WatchState>();
  state->conn = std::move(conn);
  state->prefix = std::move(prefix);
  state->next_revision = start_revision;
  state->handler = std::move(handler);
  // With no task to set finished, Stop would otherwise wait forever.
  if (!executor.Go([state] { runWatch(state); })) state->finished = true;  // shutting down
  return std::make_unique<StreamWatch>(state);
}
}  // namespace kestrune::etcd
