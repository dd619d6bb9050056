// The API client settled with the configuration centre in a real etcd, as the
// wiring builds it: the centre merged into the settings store first.
#include <gtest/gtest.h>

#include "src/apiclient/centre.h"
#include "src/app/providers.h"
#include "src/config/store.h"
#include "tests/support/api_config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shared_etcd.h"

namespace kestrune::app {
namespace {
using apiclient::Config;
using apiclient::kDefaultEtcdConfig;
using nlohmann::json;
using testing::ConfigFrom;

// The settings store outlives a test, so it and the etcd keys are emptied before each one. Clear
// also separates the cases within one test.
class CentreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = testing::ConnectEtcd(testing::SharedEtcd());
    ASSERT_TRUE(etcd) << etcd.error().Text();
    etcd_ = *etcd;
    Clear();
  }
  // An empty centre and an empty settings store.
  void Clear() {
    ASSERT_TRUE(etcd_->DeletePrefix(Context::Background(), "/ostrel/"));
    ASSERT_TRUE(etcd_->DeletePrefix(Context::Background(), "/cfg/"));
    config::Settings().Reset();
  }
  void TearDown() override {
    config::Settings().Reset();
    // TearDown runs even when SetUp stopped at its assertion, and then etcd_ is still null.
    if (etcd_) std::ignore = etcd_->Close();
  }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(etcd_->Put(Context::Background(), key, value));
  }

  std::shared_ptr<etcd::Client> etcd_;
};

TEST_F(CentreTest, CentreFillsTheGapsOfTheGivenSettings) {
  struct Case {
    const char* name;
    const char* given;   // settings as JSON
    const char* centre;  // the document at the default key; nullptr: none
    const char* want;    // the members that differ from empty
  };
  // The centre fills members the given settings leave empty; projectId is the exception, where p2
  // from the centre wins over p1. A timeout of 0 counts as empty, so 0 on both sides ends at 120,
  // while a given 30 stays. Placeholders name keys of the document: App.Zone gives z1, App.Missing
  // falls back to dflt, and App.None, without a fallback, leaves type empty.
  const Case cases[] = {
      {"no centre", R"({"ak": "a", "sk": "s"})", nullptr, R"({"ak": "a", "sk": "s", "timeout": 120})"},
      {"no API section", R"({"type": "tenant"})", R"({"App": {"Name": "x"}})", R"({"type": "tenant", "timeout": 120})"},
      {"given ak stays, gaps filled", R"({"ak": "mine", "timeout": 30})",
       R"({"App": {"API": {"ak": "theirs", "sk": "s2", "type": "project", "timeout": 0,
                           "metadata": {"env": "prod"}}}})",
       R"({"ak": "mine", "sk": "s2", "type": "project", "timeout": 30, "metadata": {"env": "prod"}})"},
      {"centre projectId replaces the given one", R"({"projectId": "p1"})", R"({"App": {"API": {"projectId": "p2"}}})",
       R"({"projectId": "p2", "timeout": 120})"},
      {"timeout 0 on both sides", R"({"timeout": 0})", R"({"App": {"API": {"timeout": 0, "ak": "a"}}})",
       R"({"ak": "a", "timeout": 120})"},
      {"placeholders", "{}",
       R"({"App": {"Zone": "z1", "API": {"ak": "${App.Zone}", "sk": "${App.Missing:dflt}", "type": "${App.None}"}}})",
       R"({"ak": "z1", "sk": "dflt", "timeout": 120})"},
  };
  for (const auto& c : cases) {
    Clear();
    if (c.centre) Put(kDefaultEtcdConfig, c.centre);
    auto built = InitAPIClient(etcd_, ConfigFrom(c.given));
    ASSERT_TRUE(built) << c.name << ": " << built.error().Text();
    Config want = ConfigFrom(c.want);
    // The built configuration names the default key although no case gives one. Comparing the JSON
    // of both sides also catches an unexpected value in a serialised member the case leaves out.
    want.EtcdConfig = kDefaultEtcdConfig;
    EXPECT_EQ(apiclient::ConfigToJson(built->client->SpmClient->config()), apiclient::ConfigToJson(want)) << c.name;
    built->cleanup();
  }
}

// The centre says tenant and the environment says project for the same dotted key, and the
// environment wins. The given etcdConfig makes the client read /cfg/api.json in place of the
// default key.
TEST_F(CentreTest, EnvironmentOverridesTheCentreAndTheStoreSeesIt) {
  Put("/cfg/api.json", R"({"App": {"API": {"type": "tenant"}, "Name": "centre"}})");
  testing::ScopedEnv env("App.API.type", "project");
  auto built = InitAPIClient(etcd_, ConfigFrom(R"({"etcdConfig": "/cfg/api.json"})"));
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->client->SpmClient->config().Type, "project");
  // Name lies outside the API section, so finding it shows that more than that section went into
  // the store.
  EXPECT_EQ(config::Settings().Section("App").value("name", ""), "centre");
  built->cleanup();
}

TEST_F(CentreTest, LoadFailures) {
  Put(std::string(kDefaultEtcdConfig) + ".xml", "<a/>");  // read as well, and undecodable
  auto built = InitAPIClient(etcd_, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text().rfind("加载配置中心错误, ", 0), 0u) << built.error().Text();

  // The .xml key would make the next load fail as well and hide what the malformed JSON does.
  Clear();
  Put(kDefaultEtcdConfig, "{not json");
  built = InitAPIClient(etcd_, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text().rfind("加载配置中心错误, ", 0), 0u) << built.error().Text();

  Clear();
  // This document decodes; it fails a step later, when the text "soon" is copied into the timeout,
  // hence the other message prefix.
  Put(kDefaultEtcdConfig, R"({"App": {"API": {"timeout": "soon"}}})");
  built = InitAPIClient(etcd_, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text().rfind("复制结构配置错误, ", 0), 0u) << built.error().Text();
}
}  // namespace
}  // namespace kestrune::app
