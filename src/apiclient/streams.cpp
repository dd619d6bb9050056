// The two backup file streams of the core service: a client stream up, a
// server stream down.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>

#include "core/core.grpc.pb.h"
#include "src/apiclient/call_path.h"
#include "src/apiclient/client.h"
#include "src/apiclient/errors.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {
namespace {
constexpr size_t kChunk = 1024;

// Asks a Conn for what a stream needs: an instance's channel, and `context`
// filled with metadata, credential and deadline.
struct StreamOpen {
  grpc::ClientContext* context;
};
}  // namespace

// Conn exposes unary calls only; this specialisation reaches its instance
// choice for streams without a second copy of it.
template <>
Result<void> Conn::Invoke<StreamOpen, std::shared_ptr<grpc::Channel>>(const Context& ctx, const std::string& method,
                                                                      const StreamOpen& open,
                                                                      std::shared_ptr<grpc::Channel>* channel) {
  auto prepared = prepare(ctx, method, *open.context);
  if (!prepared) return Unexpected(prepared.error());
  *channel = std::move(*prepared);
  return {};
}

namespace {
// The stub of the backup service over a prepared channel. Error: "请求错误, %s".
Result<std::unique_ptr<core::BackupService::Stub>> openBackup(Conn& conn, const Context& call, const char* method,
                                                              grpc::ClientContext& context) {
  std::shared_ptr<grpc::Channel> channel;
  if (auto ok = conn.Invoke(call, method, StreamOpen{&context}, &channel); !ok) {
    return Unexpected(Plainf("请求错误, %s", ok.error()));
  }
  return core::BackupService::NewStub(channel);
}

// Reads the next chunk of at most kChunk bytes, no more than `left`.
Result<std::string> readChunk(std::istream& reader, int64_t left) {
  std::array<char, kChunk> buf;
  reader.read(buf.data(), static_cast<std::streamsize>(std::min<int64_t>(kChunk, left)));
  const auto got = reader.gcount();
  if (got > 0) return std::string(buf.data(), static_cast<size_t>(got));
  return Unexpected(Plainf("读取备份文件错误:%s", reader.bad() ? "read error" : "EOF"));
}
}  // namespace

Result<void> Client::UploadBackup(const Context& ctx, std::string_view projectId, std::string_view password,
                                  int64_t size, std::istream& reader) {
  auto conn = StubOf(*CoreClient);
  if (!conn) return Unexpected(conn.error());
  grpc::ClientContext context;
  const auto call = GetGrpcContext(ctx, ProjectHeader(projectId, {{"password", std::string(password)}}));
  auto stub = openBackup(**conn, call, "/core.BackupService/Upload", context);
  if (!stub) return Unexpected(stub.error());
  api::Response reply;
  auto stream = (*stub)->Upload(&context, &reply);
  // Ends the call early; the platform sees it cancelled.
  auto abandon = [&] {
    context.TryCancel();
    std::ignore = stream->Finish();
  };
  for (int64_t sent = 0; sent < size;) {
    auto chunk = readChunk(reader, size - sent);
    if (!chunk) {
      abandon();
      return Unexpected(chunk.error());
    }
    core::UploadFileRequest message;
    message.set_data(*chunk);
    if (!stream->Write(message)) {
      return Unexpected(Plainf("grpc发送备份文件错误:%s", StatusError(stream->Finish())));
    }
    sent += static_cast<int64_t>(chunk->size());
  }
  if (!stream->WritesDone()) return Unexpected(Plainf("CloseSend错误:%s", StatusError(stream->Finish())));
  // Waiting for the verdict: a refused upload must not pass for a stored one.
  if (auto status = stream->Finish(); !status.ok()) return Unexpected(Plainf("请求错误, %s", StatusError(status)));
  if (!reply.status()) return Unexpected(ShapeA(&reply));
  return {};
}

Result<void> Client::DownloadBackup(const Context& ctx, std::string_view projectId, std::string_view id,
                                    std::string_view password, std::ostream& writer) {
  auto conn = StubOf(*CoreClient);
  if (!conn) return Unexpected(conn.error());
  grpc::ClientContext context;
  const auto call =
      GetGrpcContext(ctx, ProjectHeader(projectId, {{"password", std::string(password)}, {"id", std::string(id)}}));
  auto stub = openBackup(**conn, call, "/core.BackupService/Download", context);
  if (!stub) return Unexpected(stub.error());
  api::GetOrDeleteRequest request;
  request.set_id(std::string(id));
  auto stream = (*stub)->Download(&context, request);
  core::DownloadFileResponse chunk;
  while (stream->Read(&chunk)) {
    const auto& data = chunk.data();
    logger::Infof("数据长度:%+v", data.size());
    if (!writer.write(data.data(), static_cast<std::streamsize>(data.size()))) {
      context.TryCancel();
      std::ignore = stream->Finish();
      return Unexpected(Plainf(" w.Write错误, %s", "short write"));
    }
    logger::Infof("写入数据长度:%+v", data.size());
  }
  if (auto status = stream->Finish(); !status.ok()) {
    return Unexpected(Plainf("stream.Recv错误, %s", StatusError(status)));
  }
  return {};
}
}  // namespace kestrune::apiclient
