/*
 * Holds the process-wide logger: one State with the level, the line format and the writer, plus
 * the helpers that carry log values in a Context. WithContext gathers those values into an Entry,
 * and Write formats a line and sends it to the current writer. Level and format are atomics read
 * without the lock; the writer, the version and the count of lost lines need the mutex. Before
 * NewLogger runs, info level, text lines and stderr apply. Write does not test the level, so
 * IsLevelEnabled has to be asked before it.
 */
#include "src/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "src/logger/format.h"
#include "src/logger/rotating_writer.h"

namespace kestrune::logger {
namespace {

// Borrows its descriptor and does not close it, so dropping a writer leaves stdout or stderr open.
class FdWriterImpl final : public Writer {
 public:
  explicit FdWriterImpl(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view line) override {
    // write() may accept only part of the data: if it takes 60 of 100 bytes, the next round sends
    // the other 40.
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // Interrupted by a signal before a byte was taken, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return Unexpected(Error::New(std::strerror(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> json{false};
  std::mutex mu;  // guards writer, version, and serialises lines
  std::shared_ptr<Writer> writer = FdWriter(2);
  std::string version;
  // A writer that fails tends to fail every line (a full disk, a folder gone):
  // the first failure is reported, and the lines lost when writing works again.
  int64_t lost = 0;
};

// The static is local to the function, so the first use builds it exactly once, even when threads
// race or another static's constructor logs.
State& state() {
  static auto* s = new State();  // never destroyed: logging may happen during exit
  return *s;
}

// Distinct keys for the four context values.
const char kTraceIDKey = 0;
// The address of each constant is the key and its value plays no part. The four must stay separate
// objects, or one context value would hide another.
const char kUserIDKey = 0;
const char kTagKey = 0;
const char kStackKey = 0;

// A missing value and an empty one both come back as empty text.
std::string textValue(const Context& ctx, const void* key) {
  const auto* v = base::ValueAs<std::string>(ctx, key);
  return v ? *v : std::string();
}
}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached when a Level was cast from a number that matches no enumerator.
  return "unknown";
}

std::shared_ptr<Writer> FdWriter(int fd) { return std::make_shared<FdWriterImpl>(fd); }

void SetVersion(std::string version) {
  std::lock_guard lock(state().mu);
  state().version = std::move(version);
}
void SetLevel(Level level) { state().level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(state().level.load()); }
// Compares the numbers, and the set level itself passes. Relaxed order is enough because no other
// data depends on the level; a thread may just notice a change slightly later.
bool IsLevelEnabled(Level level) { return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed); }
// Anything but exactly "json" selects text lines, "JSON" and an empty string included.
void SetFormatter(std::string_view format) { state().json.store(format == "json"); }
// The writer must not be null, as Write calls it without a test.
void SetOutput(std::shared_ptr<Writer> writer) {
  std::lock_guard lock(state().mu);
  state().writer = std::move(writer);
  // The count belongs to the former writer; if kept, the new one's first line would be announced
  // as a recovery.
  state().lost = 0;
}

Result<base::Cleanup> NewLogger(const Options& c) {
  std::shared_ptr<Writer> writer;
  if (c.Output == "file" && !c.OutputFile.empty()) {
    auto rotating = NewRotatingWriter(RotatingOptions::FromLog(c));
    // Returns before a setting is touched, so after a failure the former level, format and writer
    // stay in force.
    if (!rotating) return Unexpected(rotating.error());
    writer = std::move(*rotating);
  } else if (c.Output == "stderr") {
    writer = FdWriter(2);
  } else if (c.Output == "stdout") {
    writer = FdWriter(1);
  }
  SetLevel(static_cast<Level>(c.Level));
  SetFormatter(c.Format);
  // The writer is null for an unknown Output, or for "file" without a path; the current writer
  // then stays while level and format still change.
  if (writer) SetOutput(std::move(writer));
  return base::Cleanup([] {});
}

void Write(Level level, std::string_view msg, const Fields& fields) {
  const std::string time = Rfc3339Local(std::time(nullptr));
  // Formatted before the lock is taken, so threads wait for each other only while writing.
  const std::string line =
      state().json.load() ? JsonLine(time, level, msg, fields) : TextLine(time, level, msg, fields);
  State& s = state();
  std::lock_guard lock(s.mu);
  auto written = s.writer->Write(line);
  if (!written) {
    // The old value of `lost` is 0 only at the first failure, so a run of failures gives one
    // message. After five failed lines, a sixth that succeeds reports 5 lost and resets the count.
    // Both messages go straight to stderr and their own failure is ignored, so reporting cannot
    // call itself.
    if (s.lost++ == 0) std::ignore = FdWriter(2)->Write(base::Sprintf("Failed to write to log, %v\n", written.error()));
  } else if (s.lost > 0) {
    std::ignore = FdWriter(2)->Write(base::Sprintf("Writing to log works again, %d lines lost\n", s.lost));
    s.lost = 0;
  }
}

// Ends the process at once, without atexit handlers, static destructors or flushing of stdio
// buffers.
void Exit1() { std::_Exit(1); }

// Works on a copy, so a shared entry can be extended in several places independently. A repeated
// key is appended, and the formatter keeps the last one.
Entry Entry::WithField(std::string key, nlohmann::json value) const {
  Entry copy = *this;
  copy.fields_.emplace_back(std::move(key), std::move(value));
  return copy;
}

Context NewTagContext(const Context& ctx, std::string tag) { return base::WithValue(ctx, &kTagKey, std::move(tag)); }
Context NewTraceIDContext(const Context& ctx, std::string id) {
  return base::WithValue(ctx, &kTraceIDKey, std::move(id));
}
Context NewUserIDContext(const Context& ctx, std::string id) {
  return base::WithValue(ctx, &kUserIDKey, std::move(id));
}
Context NewStackContext(const Context& ctx, Error err) { return base::WithValue(ctx, &kStackKey, std::move(err)); }
std::string FromTraceIDContext(const Context& ctx) { return textValue(ctx, &kTraceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return textValue(ctx, &kUserIDKey); }
std::string FromTagContext(const Context& ctx) { return textValue(ctx, &kTagKey); }
Error FromStackContext(const Context& ctx) {
  const auto* e = base::ValueAs<Error>(ctx, &kStackKey);
  return e ? *e : Error();
}

Entry WithContext(const Context& ctx) {
  Fields fields;
  {
    // Held just long enough to copy the version, which is added even when empty; the context
    // values below are left out when empty.
    std::lock_guard lock(state().mu);
    fields.emplace_back("version", state().version);
  }
  if (auto v = FromTraceIDContext(ctx); !v.empty()) fields.emplace_back("trace_id", std::move(v));
  if (auto v = FromUserIDContext(ctx); !v.empty()) fields.emplace_back("user_id", std::move(v));
  if (auto v = FromTagContext(ctx); !v.empty()) fields.emplace_back("tag", std::move(v));
  // A context without a stored error yields a default Error, which tests false and adds no field.
  if (auto e = FromStackContext(ctx); e) fields.emplace_back("stack", e.Detailed());
  return Entry(std::move(fields));
}
}  // namespace kestrune::logger
