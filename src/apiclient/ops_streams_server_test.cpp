// The backup streams against the simulated core service: chunking, the size
// limit, the metadata they carry, and their failures.
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/ops_stack.h"

namespace kestrune::apiclient {
namespace {
using nlohmann::json;
using platformsim::Reply;

class OpsStreamsTest : public OpsTest {
 protected:
  // Letters only, so the recorded chunks read as text.
  static std::string content(size_t n) {
    // The alphabet repeats every 26 letters, and 1024 is no multiple of 26, so neighbouring full
    // chunks differ and a swapped or repeated one shows.
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
    return out;
  }

  // The id the platform gave the last upload.
  static std::string lastUploadId() {
    // Relies on the calls recorded so far: after ClearCalls() and before a new upload it gives an
    // empty id.
    auto calls = platform().Calls("/core.BackupService/Upload");
    return calls.empty() ? "" : calls.back().reply.message["result"].value("id", "");
  }
};

TEST_F(OpsStreamsTest, UploadSendsSizeBytesInChunksOfAtMost1024) {
  struct Case {
    size_t available;
    int64_t size;
    std::vector<size_t> chunks;
  };
  // The size argument sets the limit, not the reader: 2500 bytes make 1024 + 1024 + 452, and a
  // size of 1500 stops after 1024 + 476 though 3000 are available. Size 0 still opens the call but
  // sends no chunk.
  const Case cases[] = {
      {0, 0, {}},
      {1024, 1024, {1024}},
      {2500, 2500, {1024, 1024, 452}},
      {3000, 1500, {1024, 476}},  // the rest of the reader stays unread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    platform().ClearCalls();
    const std::string data = content(c.available);
    std::istringstream reader(data);
    auto ok = client().UploadBackup(ctx(), "p1", "pw", c.size, reader);
    ASSERT_TRUE(ok) << ok.error().Text();
    // Fails on reading too far as well as too little; touching the end of the stream would make
    // tellg() return -1.
    EXPECT_EQ(reader.tellg(), c.size);
    const auto calls = platform().Calls("/core.BackupService/Upload");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Header("x-request-project"), "p1");
    EXPECT_EQ(calls[0].Header("password"), "pw");
    std::vector<size_t> sizes;
    for (const json& chunk : calls[0].request) sizes.push_back(chunk.value("data", "").size());
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(platform().backups().File(lastUploadId()), data.substr(0, static_cast<size_t>(c.size)));
  }
}

TEST_F(OpsStreamsTest, UploadFailures) {
  // A refused upload is reported, not taken for a stored one.
  ASSERT_TRUE(platform().Script("/core.BackupService/Upload", Reply::Fail(500, "信息", "密码错误"), 1));
  std::istringstream reader(content(10));
  auto ok = client().UploadBackup(ctx(), "p1", "wrong", 10, reader);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "响应不成功, 密码错误");
  // The text carries the reply's detail, the record its message.
  EXPECT_EQ(Record(ok.error()).Message, "信息");

  ASSERT_TRUE(
      platform().Script("/core.BackupService/Upload", Reply::RpcError(grpc::StatusCode::PERMISSION_DENIED, "no"), 1));
  std::istringstream again(content(10));
  ok = client().UploadBackup(ctx(), "p1", "pw", 10, again);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "请求错误, rpc error: code = PermissionDenied desc = no");

  // The reader ends after 100 of the 2000 promised bytes, which must be an error and not a shorter
  // backup.
  std::istringstream short_reader(content(100));
  ok = client().UploadBackup(ctx(), "p1", "pw", 2000, short_reader);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "读取备份文件错误:EOF");
}

TEST_F(OpsStreamsTest, DownloadWritesEveryChunkAsItArrives) {
  // 2100 bytes give two full chunks and a rest of 52, the two lengths looked for in the log below.
  const std::string data = content(2100);
  std::istringstream reader(data);
  ASSERT_TRUE(client().UploadBackup(ctx(), "p1", "pw", static_cast<int64_t>(data.size()), reader));
  const std::string id = lastUploadId();
  ASSERT_FALSE(id.empty());

  testing::LogCapture log;
  std::ostringstream writer;
  auto ok = client().DownloadBackup(ctx(), "p1", id, "pw", writer);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(writer.str(), data);
  const auto calls = platform().Calls("/core.BackupService/Download");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, json({{"id", id}}));
  EXPECT_EQ(calls[0].Header("x-request-project"), "p1");
  EXPECT_EQ(calls[0].Header("password"), "pw");
  // The id travels twice, in the request and as metadata.
  EXPECT_EQ(calls[0].Header("id"), id);
  const std::string text = log.Text();
  EXPECT_NE(text.find("数据长度:1024"), std::string::npos) << text;
  EXPECT_NE(text.find("写入数据长度:52"), std::string::npos) << text;
}

TEST_F(OpsStreamsTest, DownloadFailures) {
  std::ostringstream writer;
  auto ok = client().DownloadBackup(ctx(), "p1", "missing", "pw", writer);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "stream.Recv错误, rpc error: code = NotFound desc = no backup missing");

  std::istringstream reader(content(10));
  // An empty project is used for upload and download alike, so the backup is found again; the
  // header then reads "default".
  ASSERT_TRUE(client().UploadBackup(ctx(), "", "pw", 10, reader));
  std::ostringstream broken;
  // With badbit set every write fails, so the error comes from the writer while the stream itself
  // is fine.
  broken.setstate(std::ios::badbit);
  ok = client().DownloadBackup(ctx(), "", lastUploadId(), "pw", broken);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), " w.Write错误, short write");
  EXPECT_EQ(platform().Calls("/core.BackupService/Download").back().Header("x-request-project"), "default");
}
}  // namespace
}  // namespace kestrune::apiclient
