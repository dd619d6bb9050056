// The configuration sources: a file or a directory of files, the process
// environment, and the configuration centre (etcd keys under a prefix). Each
// yields entries for the source merge.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/config/tree.h"
#include "src/etcd/client.h"

namespace kestrune::config {

// The variables that carry the key for "AES(...)" values; never read as settings.
inline constexpr std::string_view kConfigKeyVariable = "KESTRUNE_CONFIG_KEY";
inline constexpr std::string_view kConfigKeyFileVariable = "KESTRUNE_CONFIG_KEY_FILE";

class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual Result<std::vector<Entry>> Read() = 0;
  // Ends whatever the source keeps open.
  [[nodiscard]] virtual Result<void> Close() { return {}; }
};

// `fpath` names a file (one entry) or a directory: each entry that is not a
// directory and whose name does not begin with ".", in name order. Key = file
// name, format = the text after its last ".".
std::unique_ptr<Source> NewFileSource(std::string fpath);

// One entry per variable, key = the name, no format; empty names are skipped.
// `strip_underscore` removes one leading "_" from each name.
std::unique_ptr<Source> NewEnvSource(bool strip_underscore);

// Every key that begins with `prefix`, in key order; format from the key's last
// path element. An empty prefix fails with "path invalid".
[[nodiscard]] Result<std::unique_ptr<Source>> NewEtcdSource(std::shared_ptr<etcd::Client> client, std::string prefix);

// Reads the sources in order into one merged tree.
[[nodiscard]] Result<Tree> LoadSources(const std::vector<std::unique_ptr<Source>>& sources);
}  // namespace kestrune::config
