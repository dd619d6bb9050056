/*
 * Tests how an instance's discovery records are built and how Register and Deregister carry them
 * through a Registrar. The tests share one constant instance, and each builds its own records from
 * it. One checks keys and values, one sends the records through a real file in a temporary
 * directory, and one uses a registrar that refuses calls, to compare how the two functions go on
 * after an error.
 */
#include "tools/platform-sim/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// Filled by position: id, version, metadata, gRPC address, HTTP address. Both addresses and a
// metadata entry are set, so a test can clear them on a copy.
const InstanceInfo kInstance{"sim-1", "v2.3.0", {{"env", "prod"}}, "127.0.0.1:5001", "127.0.0.1:5002"};

// A file that cannot be opened reads as empty text, which json::parse refuses by throwing, so the
// test fails there.
json readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

TEST(InstanceRecordsTest, OneRecordPerServiceUnderItsDiscoveryName) {
  auto records = InstanceRecords(kInstance);
  std::vector<std::string> keys;
  for (const auto& r : records) keys.push_back(r.key);
  // The order counts too: the tests below pick records by index, such as 1 for spm and 6 for
  // flow-engine.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "/microservices/core/sim-1", "/microservices/spm/sim-1", "/microservices/flow/sim-1",
                "/microservices/warning/sim-1", "/microservices/driver/sim-1", "/microservices/data-service/sim-1",
                "/microservices/flow-engine/sim-1", "/microservices/report/sim-1", "/microservices/live/sim-1"}));
  EXPECT_EQ(records[6].value, json::parse(R"({
      "id": "sim-1", "name": "flow-engine", "version": "v2.3.0", "metadata": {"env": "prod"},
      "endpoints": ["grpc://127.0.0.1:5001", "http://127.0.0.1:5002"]})"));

  // Without an HTTP address the endpoints shrink to the gRPC one, and empty metadata must still be
  // written as an object, not null.
  InstanceInfo grpc_only = kInstance;
  grpc_only.http_address.clear();
  grpc_only.metadata.clear();
  auto plain = InstanceRecords(grpc_only);
  EXPECT_EQ(plain[0].value["endpoints"], json::array({"grpc://127.0.0.1:5001"}));
  EXPECT_EQ(plain[0].value["metadata"], json::object());
}

TEST(FileRegistrarTest, KeepsTheCurrentRecordsInTheFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/registry.json";
  FileRegistrar registrar(path);
  auto records = InstanceRecords(kInstance);
  ASSERT_TRUE(Register(registrar, records));
  json written = readFile(path);
  ASSERT_EQ(written.size(), records.size());
  EXPECT_EQ(written["/microservices/spm/sim-1"], records[1].value);

  ASSERT_TRUE(Deregister(registrar, records));
  // The file stays after the last record is gone and holds an empty object.
  EXPECT_EQ(readFile(path), json::object());
}

// Fails its n-th Put and every Delete, to see where registration stops.
class FailingRegistrar final : public Registrar {
 public:
  explicit FailingRegistrar(int fail_at) : fail_at_(fail_at) {}
  Result<void> Put(const std::string& key, const std::string&) override {
    // Counts from one: with fail_at 3, the first two keys are kept and the third Put fails. A
    // fourth would succeed again, so put_keys would show if Register went on.
    if (++puts_ == fail_at_) return Unexpected(kRefused);
    put_keys.push_back(key);
    return {};
  }
  Result<void> Delete(const std::string& key) override {
    // The key is noted before the refusal, so the list counts attempts, not successes.
    deleted_keys.push_back(key);
    return Unexpected(kRefused);
  }
  const Error kRefused = Error::New("etcd refused");
  std::vector<std::string> put_keys, deleted_keys;

 private:
  int fail_at_, puts_ = 0;
};

TEST(RegisterTest, StopsAtTheFirstFailureButDeregistersEverything) {
  auto records = InstanceRecords(kInstance);
  FailingRegistrar registrar(3);
  auto ok = Register(registrar, records);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Is(registrar.kRefused));
  // The third record is flow, so the message names its key, and Is still finds the original error
  // under the added prefix.
  EXPECT_EQ(ok.error().Text(), "register /microservices/flow/sim-1: etcd refused");
  EXPECT_EQ(registrar.put_keys.size(), 2u);

  auto gone = Deregister(registrar, records);
  ASSERT_FALSE(gone);
  // Every Delete fails, yet the error returned is that of the first record.
  EXPECT_EQ(gone.error().Text(), "deregister /microservices/core/sim-1: etcd refused");
  EXPECT_EQ(registrar.deleted_keys.size(), records.size());
}
}  // namespace
}  // namespace kestrune::platformsim
