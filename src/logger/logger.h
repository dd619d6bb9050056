// The process-wide logger. Levels 0 (panic) to 6 (trace); a line is written
// when its level is at or below the configured one. Lines come in a text form
// (key=value pairs) or a JSON form, one per write, never interleaved, written
// through at once. Before NewLogger: level info, text form, standard error.
// Every function here is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/cleanup.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace kestrune::logger {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };
std::string_view LevelText(Level level);

// The members of the service record's Log section that the logger reads.
struct Options {
  int Level = 0;
  std::string Format;        // "json", anything else = text
  std::string Output;        // "file", "stdout", "stderr"
  std::string OutputFile;    // file path and the link to the current file
  int MaxAge = 0;            // minutes
  int RotationTime = 0;      // minutes
  int64_t RotationSize = 0;  // bytes
  int RotationCount = 0;
};

// Where finished lines go. Write gets one whole line, "\n" included.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Result<void> Write(std::string_view line) = 0;
};
// Writes to a file descriptor (1 or 2), unbuffered.
std::shared_ptr<Writer> FdWriter(int fd);

// Process-wide settings.
void SetVersion(std::string version);
void SetLevel(Level level);
Level GetLevel();
bool IsLevelEnabled(Level level);
void SetFormatter(std::string_view format);  // exactly "json" selects JSON
void SetOutput(std::shared_ptr<Writer> writer);

// Reconfigures the process logger from the Log section. The returned clean-up does nothing.
[[nodiscard]] Result<base::Cleanup> NewLogger(const Options& c);

// Context values read into log fields.
Context NewTagContext(const Context& ctx, std::string tag);
Context NewTraceIDContext(const Context& ctx, std::string trace_id);
Context NewUserIDContext(const Context& ctx, std::string user_id);
Context NewStackContext(const Context& ctx, Error err);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
Error FromStackContext(const Context& ctx);

using Fields = std::vector<std::pair<std::string, nlohmann::json>>;

// Writes one line (no level check). Used by Entry and the plain calls.
void Write(Level level, std::string_view msg, const Fields& fields);
// Ends the process with status 1, without running destructors.
[[noreturn]] void Exit1();

// A logger with fields attached. Cheap to copy.
class Entry {
 public:
  explicit Entry(Fields fields = {}) : fields_(std::move(fields)) {}

  Entry WithField(std::string key, nlohmann::json value) const;
  Entry WithError(const Error& err) const { return WithField("error", err.Text()); }
  const Fields& fields() const { return fields_; }

  template <class... A>
  void Logf(Level level, std::string_view format, const A&... args) const {
    if (IsLevelEnabled(level)) Write(level, base::Sprintf(format, args...), fields_);
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    Logf(Level::kInfo, f, a...);
  }
  template <class... A>
  void Tracef(std::string_view f, const A&... a) const {
    Logf(Level::kTrace, f, a...);
  }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    Logf(Level::kDebug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    Logf(Level::kInfo, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    Logf(Level::kWarning, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Logf(Level::kError, f, a...);
  }
  template <class... A>
  void Errorln(const A&... a) const {
    if (IsLevelEnabled(Level::kError)) Write(Level::kError, base::Sprintln(a...), fields_);
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Logf(Level::kFatal, f, a...);
    Exit1();
  }

 private:
  Fields fields_;
};

// An entry with the context's fields: version always; trace_id, user_id, tag
// when not empty; stack (the error's detailed form) when present.
Entry WithContext(const Context& ctx);

// Plain calls: no fields at all.
template <class... A>
void Tracef(std::string_view f, const A&... a) {
  Entry().Tracef(f, a...);
}
template <class... A>
void Debugf(std::string_view f, const A&... a) {
  Entry().Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  Entry().Infof(f, a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  Entry().Warnf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  Entry().Errorf(f, a...);
}
template <class... A>
void Errorln(const A&... a) {
  Entry().Errorln(a...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  Entry().Fatalf(f, a...);
}
}  // namespace kestrune::logger
