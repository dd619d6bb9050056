// The process-wide configuration C and its once-only loading. Written once on
// the start-up path before any task starts; only read afterwards.
#pragma once

#include <string>

#include "src/base/error.h"
#include "src/config/records.h"

namespace kestrune::config {

// The program record of the running process.
extern AppConfig C;

// Loads `fpath` into `conf`: the first pass into the whole program record,
// then, when conf.App.Etcd.Endpoints is set, the second pass into conf.App
// (configuration centre, file and environment, service members at top level).
[[nodiscard]] Result<void> Load(const std::string& fpath, AppConfig& conf);

// Load into C, once per process: later and concurrent calls do nothing. On
// failure the process ends: a failed "AES(" value writes "解析密码错误,<failure>"
// to standard error and exits with 2; any other failure is written as a dated
// standard-error log line and exits with 1.
void MustLoad(const std::string& fpath);

// When C.App.PrintConfig is true, writes C as indented JSON and a line end to
// standard output, secrets masked; otherwise does nothing.
void PrintWithJSON();
// The same for any program record, to `out` (for tests and tools).
void PrintWithJSON(const AppConfig& conf, std::FILE* out);
}  // namespace kestrune::config
