// The backup files of the simulated core service: what an upload stream
// brought, served back by the download stream. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/platform-sim/reply.h"

namespace kestrune::platformsim {
// What a streaming method answers: `reply` alone (one reply message, or a gRPC
// error), or, when `messages` is set, those encoded messages in order.
struct StreamAnswer {
  Reply reply;
  std::optional<std::vector<std::string>> messages;
};

class BackupFiles {
 public:
  static constexpr size_t kChunk = 1024;

  // Keeps the data of the encoded core.UploadFileRequest messages as one new
  // file; answers an api.Response with result {"id", "size"}.
  StreamAnswer Upload(const std::vector<std::string>& requests);
  // The file named by the encoded api.GetOrDeleteRequest, as
  // core.DownloadFileResponse messages of at most kChunk bytes; NOT_FOUND for
  // an unknown id.
  StreamAnswer Download(const std::string& request);
  // The file `id`, or nullopt.
  std::optional<std::string> File(const std::string& id) const;

 private:
  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, std::string> files_;
  int next_ = 1;
};
}  // namespace kestrune::platformsim
