// The two loading passes. Each reads its sources, merges them, turns
// obfuscated values back into plain text, merges the result into the settings
// store and decodes the whole store into the target record.
#pragma once

#include <string>

#include "src/base/error.h"
#include "src/config/records.h"

namespace kestrune::config {

// First pass: the file (or directory) `fpath`, then every environment
// variable under its own name. Errors: "config local load err, %s",
// "config local scan err, %s", "config decode err, %s", or a failed "AES("
// value (Is(ErrDecryptPassword())).
[[nodiscard]] Result<void> ScanFile(const std::string& fpath, AppConfig& conf);

// Second pass: the configuration centre (every etcd key beginning with
// `etcd_key`), the file, then the environment with one leading "_" removed
// from each name. Succeeds at once when etcd_cfg.Endpoints is empty. Errors:
// the connection failure, "get etcd config err, %s", "config load err, %s",
// "config scan err, %s", "config decode err, %s", or a failed "AES(" value.
// The etcd connection is closed on every way out.
[[nodiscard]] Result<void> Scan(const std::string& fpath, const std::string& etcd_key, const EtcdSection& etcd_cfg,
                                Config& conf);
}  // namespace kestrune::config
