// The adapters of the wiring over the API client, against the simulated platform.
#include "src/app/adapters.h"

#include <gtest/gtest.h>

#include "tests/support/data_client_fixture.h"

namespace kestrune::app {
namespace {
using nlohmann::json;

class AdaptersTest : public interfaces::DataClientFixture {
 protected:
  json Seed() const override {
    return json::parse(R"({"projects": [{"id": "p1", "name": "一号", "status": true, "hasSSO": false},
                                        {"id": "p2", "name": "二号", "status": false}]})");
  }
};

TEST_F(AdaptersTest, AdaptersServeTheProjectListAndFlowStart) {
  // Both adapters are held through the interfaces the domain uses, so the calls below go through
  // the overrides.
  std::shared_ptr<bll::ProjectSource> projects = std::make_shared<ProjectSourceAdapter>(api_);
  std::shared_ptr<flow::FlowEngine> engine = std::make_shared<FlowEngineAdapter>(api_);
  std::vector<json> list;
  ASSERT_TRUE(projects->QueryProject(Context::Background(), json::object(), &list));
  // p2 has status false and is listed all the same: an empty query leaves nothing out.
  EXPECT_EQ(list.size(), 2u);
  auto run = engine->Run(Context::Background(), "p1", R"({"id":"f1"})", R"({"id":"e1"})", json::object());
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(platform_->Runs().size(), 1u);
  // An empty project id has to come back as an error. Searching backwards from position 0 can
  // match only at the start, so a result of 0 means the text begins with the prefix.
  auto refused = engine->Run(Context::Background(), "", R"({"id":"f1"})", R"({"id":"e1"})", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("流程执行错误,", 0), 0u) << refused.error().Text();
}
}  // namespace
}  // namespace kestrune::app
