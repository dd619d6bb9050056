// ReadCentre against a real etcd: what it hands back, and that it leaves the
// process settings store to its caller.
#include <gtest/gtest.h>

#include "src/apiclient/centre.h"
#include "src/config/store.h"
#include "tests/support/api_config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shared_etcd.h"

namespace kestrune::apiclient {
namespace {
using nlohmann::json;
using testing::ConfigFrom;

class ReadCentreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = testing::ConnectEtcd(testing::SharedEtcd());
    ASSERT_TRUE(etcd) << etcd.error().Text();
    etcd_ = *etcd;
    // The etcd server is shared, so keys left by an earlier run must go before each test.
    ASSERT_TRUE(etcd_->DeletePrefix(Context::Background(), "/readcentre/"));
    config::Settings().Reset();
  }
  // Runs even when an assertion in SetUp failed, in which case etcd_ may still be null.
  void TearDown() override {
    config::Settings().Reset();
    if (etcd_) std::ignore = etcd_->Close();
  }

  std::shared_ptr<etcd::Client> etcd_;
};

TEST_F(ReadCentreTest, HandsBackTheCentreWithTheEnvironmentAndWritesNoSettings) {
  // The document sets type to "tenant" and the environment below to "project", so the final type
  // shows which source won; ak can only become "z1" by expanding the placeholder.
  ASSERT_TRUE(etcd_->Put(Context::Background(), "/readcentre/api.json",
                         R"({"App": {"Zone": "z1", "API": {"type": "tenant", "ak": "${App.Zone}"}}})"));
  testing::ScopedEnv env("App.API.type", "project");
  auto centre = ReadCentre(etcd_, "/readcentre/api.json");
  ASSERT_TRUE(centre) << centre.error().Text();
  // A local store reads the result by section, leaving the process store untouched for the last
  // check.
  config::SettingsStore read;
  ASSERT_TRUE(read.Merge(*centre));
  EXPECT_EQ(read.Section("App.API").value("type", ""), "project");
  EXPECT_EQ(read.Section("App.API").value("ak", ""), "z1");
  EXPECT_EQ(config::Settings().All(), config::Tree::object());
}

// SetUp cleared the prefix, so this key does not exist; the caller still gets a map it can merge.
TEST_F(ReadCentreTest, NoDocumentIsAnEmptyMap) {
  auto centre = ReadCentre(etcd_, "/readcentre/none.json");
  ASSERT_TRUE(centre) << centre.error().Text();
  EXPECT_TRUE(centre->is_object());
}
}  // namespace
}  // namespace kestrune::apiclient
