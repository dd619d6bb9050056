// A log file that rotates by time and size. The current file is named
// OutputFile + ".%Y%m%d%H%M" of the local time rounded down to the rotation
// time, with ".1", ".2", ... when a period outgrows the rotation size; a
// symbolic link at OutputFile points to it; old files go by age or by count.
// Writes are serialised by the writer.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "src/base/clock.h"
#include "src/logger/logger.h"

namespace kestrune::logger {

struct RotatingOptions {
  std::string output_file;
  int rotation_minutes = 0;   // 0: every new minute starts a new file
  int64_t rotation_size = 0;  // bytes, 0: no size limit
  int keep_count = 0;
  int max_age_minutes = 0;
  base::Now now = base::SystemNow;  // names the current file

  static RotatingOptions FromLog(const Options& c);
};

// Fails with "options MaxAge and RotationCount cannot be both set" when both
// are set; neither set keeps files for 7 days.
[[nodiscard]] Result<std::shared_ptr<Writer>> NewRotatingWriter(RotatingOptions options);

// The file name for local time `t`, before any size suffix.
std::string RotatedName(const RotatingOptions& options, std::time_t t);
}  // namespace kestrune::logger
