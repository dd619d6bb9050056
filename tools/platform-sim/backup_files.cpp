/*
 * Keeps uploaded files in memory and serves them again in pieces. Upload joins the chunks of a
 * stream under a new id, and Download looks that id up through File and cuts the content into
 * encoded messages.
 */
#include "tools/platform-sim/backup_files.h"

#include "api/api.pb.h"
#include "core/core.pb.h"

namespace kestrune::platformsim {

StreamAnswer BackupFiles::Upload(const std::vector<std::string>& requests) {
  // Collected before locking and stored only once every chunk has decoded, so a bad chunk leaves
  // no partial file.
  std::string data;
  for (const std::string& bytes : requests) {
    core::UploadFileRequest chunk;
    if (!chunk.ParseFromString(bytes)) {
      return {Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "request does not decode as core.UploadFileRequest"),
              std::nullopt};
    }
    data += chunk.data();
  }
  std::lock_guard lock(mu_);
  const std::string id = "backup-" + std::to_string(next_++);
  // Read before the move below, which gives the content away.
  const auto size = static_cast<int64_t>(data.size());
  files_[id] = std::move(data);
  return {Reply::Ok({{"id", id}, {"size", size}}), std::nullopt};
}

StreamAnswer BackupFiles::Download(const std::string& request) {
  api::GetOrDeleteRequest wanted;
  if (!wanted.ParseFromString(request)) {
    return {Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "request does not decode as api.GetOrDeleteRequest"),
            std::nullopt};
  }
  // File takes the lock itself and returns a copy, so the lock must not be held here.
  auto file = File(wanted.id());
  if (!file) return {Reply::RpcError(grpc::StatusCode::NOT_FOUND, "no backup " + wanted.id()), std::nullopt};
  std::vector<std::string> messages;
  // 2500 bytes become messages of 1024, 1024 and 452; an empty file gives an empty list.
  for (size_t at = 0; at < file->size(); at += kChunk) {
    core::DownloadFileResponse chunk;
    chunk.set_data(file->substr(at, kChunk));
    messages.push_back(chunk.SerializeAsString());
  }
  return {Reply::Message({{"chunks", messages.size()}}), std::move(messages)};
}

std::optional<std::string> BackupFiles::File(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}
}  // namespace kestrune::platformsim
