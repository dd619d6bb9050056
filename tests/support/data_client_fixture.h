// The fixture of the data client's server tests: the binary's one etcd, a
// simulated platform instance registered in it, the API client over both and
// the data client over that.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "src/apiclient/client.h"
#include "src/interfaces/data_client.h"
#include "tests/support/api_config.h"
#include "tests/support/platform_stack.h"
#include "tests/support/shared_etcd.h"

namespace kestrune::interfaces {

// One background context for the calls of a test.
inline const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

class DataClientFixture : public ::testing::Test {
 protected:
  // The seed of the platform's records; the credential "ak1"/"sk1" is added.
  virtual nlohmann::json Seed() const { return nlohmann::json::object(); }

  void SetUp() override {
    testing::PlatformStackOptions options;
    options.seed = Seed();
    options.seed["credentials"] = {{{"ak", "ak1"}, {"sk", "sk1"}}};
    options.instances = {{.id = "sim", .metadata = {}}};
    options.etcd = &testing::SharedEtcd();
    stack_ = std::make_unique<testing::PlatformStack>(std::move(options));
    platform_ = &stack_->platform();
    server_ = &stack_->instance();
    auto built = apiclient::BuildClient(stack_->etcd(), testing::TenantConfig("ak1", "sk1"));
    api_ = built.client;
    cleanup_ = built.cleanup;
    data_ = NewDataAquisitionClient(api_);
  }

  void TearDown() override {
    data_.reset();
    if (cleanup_) cleanup_();
    stack_.reset();
  }

  std::unique_ptr<testing::PlatformStack> stack_;
  platformsim::Platform* platform_ = nullptr;
  platformsim::SimServer* server_ = nullptr;
  std::shared_ptr<apiclient::Client> api_;
  base::Cleanup cleanup_;
  std::shared_ptr<DataAquisitionClient> data_;
};
}  // namespace kestrune::interfaces
