// Captures the process log while alive, then hands the output back to
// standard error. Header-only: the test that uses it links the logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/logger/logger.h"

namespace kestrune::testing {

// How many times `what` was written in `log` (occurrences that do not overlap).
inline size_t Occurrences(std::string_view log, std::string_view what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string_view::npos; at = log.find(what, at + what.size())) ++n;
  return n;
}

class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Lines>()) { logger::SetOutput(lines_); }
  ~LogCapture() { logger::SetOutput(logger::FdWriter(2)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far.
  std::string Text() const {
    std::lock_guard lock(lines_->mu);
    return lines_->text;
  }
  // Whether `what` was written so far; safe while other threads log.
  bool Contains(std::string_view what) const {
    std::lock_guard lock(lines_->mu);
    return lines_->text.find(what) != std::string::npos;
  }

 private:
  struct Lines : logger::Writer {
    Result<void> Write(std::string_view line) override {
      std::lock_guard lock(mu);
      text += line;
      return {};
    }
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Lines> lines_;
};
}  // namespace kestrune::testing
