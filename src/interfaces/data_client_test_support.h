// The fixture of the data client's server tests: the binary's one etcd, a
// simulated platform instance registered in it, the API client over both and
// the data client over that.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "src/apiclient/client.h"
#include "src/apiclient/server_test_support.h"
#include "src/interfaces/data_client.h"
#include "tools/platform-sim/etcd_registrar.h"
#include "tools/platform-sim/platform.h"
#include "tools/platform-sim/server.h"

namespace kestrune::interfaces {

class DataClientFixture : public ::testing::Test {
 protected:
  // The seed of the platform's records; the credential "ak1"/"sk1" is added.
  virtual nlohmann::json Seed() const { return nlohmann::json::object(); }

  void SetUp() override {
    auto etcd = apiclient::ConnectEtcd();
    ASSERT_TRUE(etcd) << etcd.error().Text();
    etcd_ = *etcd;
    ASSERT_TRUE(etcd_->DeletePrefix(Context::Background(), "/microservices/"));
    registrar_ = std::make_unique<platformsim::EtcdRegistrar>(etcd_);
    nlohmann::json seed = Seed();
    seed["credentials"] = {{{"ak", "ak1"}, {"sk", "sk1"}}};
    auto store = platformsim::Store::FromJson(seed);
    ASSERT_TRUE(store) << store.error().Text();
    platform_ = std::make_unique<platformsim::Platform>(std::move(*store));
    auto server = platformsim::SimServer::Start(*platform_, {.id = "sim", .metadata = {}});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_TRUE(platformsim::Register(*registrar_, platformsim::InstanceRecords(server_->Info())));

    apiclient::Config cfg;
    cfg.Type = "tenant";
    cfg.AK = "ak1";
    cfg.SK = "sk1";
    auto built = apiclient::BuildClient(etcd_, std::move(cfg));
    api_ = built.client;
    cleanup_ = built.cleanup;
    data_ = NewDataAquisitionClient(api_);
  }

  void TearDown() override {
    data_.reset();
    if (cleanup_) cleanup_();
    server_.reset();
    if (etcd_) std::ignore = etcd_->Close();
  }

  std::shared_ptr<etcd::Client> etcd_;
  std::unique_ptr<platformsim::EtcdRegistrar> registrar_;
  std::unique_ptr<platformsim::Platform> platform_;
  std::unique_ptr<platformsim::SimServer> server_;
  std::shared_ptr<apiclient::Client> api_;
  base::Cleanup cleanup_;
  std::shared_ptr<DataAquisitionClient> data_;
};
}  // namespace kestrune::interfaces
