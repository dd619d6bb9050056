// Captures the process log for a test: while a CapturedLog lives, every log
// line goes to it instead of standard error. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/logger/logger.h"

namespace kestrune::testing {

class CapturedLog {
 public:
  CapturedLog() : lines_(std::make_shared<Lines>()) { logger::SetOutput(lines_); }
  ~CapturedLog() { logger::SetOutput(logger::FdWriter(2)); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string Text() const {
    std::lock_guard lock(lines_->mu);
    return lines_->text;
  }
  // How often `part` occurs in the text so far.
  size_t Count(std::string_view part) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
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
