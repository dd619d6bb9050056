// A real redis-server on a loopback port and a client of it, for the domain's
// integration tests of what it keeps in the shared Redis.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "src/base/cleanup.h"
#include "src/redisdb/client.h"
#include "tests/support/redis_server.h"

namespace kestrune::flow {

class RedisFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config::RedisSection section;
    section.Addrs = {server_.addr()};
    auto db = redisdb::NewRedisDB(section);
    ASSERT_TRUE(db) << db.error().Text();
    redis_ = db->client;
    cleanup_ = db->cleanup;
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
  }

  testing::RedisServer server_;
  std::shared_ptr<redisdb::Client> redis_;
  base::Cleanup cleanup_;
};
}  // namespace kestrune::flow
