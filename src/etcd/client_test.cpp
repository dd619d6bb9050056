/*
 * Checks the parts of the client that need no server: the refusal of an empty endpoint list, the
 * end key of a prefix range, and the mapping of gRPC statuses to errors. The statuses are built by
 * hand, so codes and texts can be combined freely.
 */
#include "src/etcd/client.h"

#include <gtest/gtest.h>

#include "src/etcd/connection.h"

namespace kestrune::etcd {
namespace {

// Both ways of building a client must report the same error, with nothing to dial.
TEST(NewConnTest, AnEmptyEndpointListFailsAtOnce) {
  auto conn = NewConn(Config{}, base::ProcessExecutor());
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(ErrNoAvailableEndpoints()));
  EXPECT_EQ(conn.error().Text(), "etcdclient: no available endpoints");
  auto with_cleanup = New(Config{}, base::ProcessExecutor());
  ASSERT_FALSE(with_cleanup.has_value());
  EXPECT_TRUE(with_cleanup.error().Is(ErrNoAvailableEndpoints()));
}

TEST(PrefixRangeEndTest, CoversExactlyTheKeysWithThePrefix) {
  struct Case {
    std::string prefix, end;
  };
  // '/' plus one is '0' and 'c' plus one is 'd'. A trailing 0xff cannot be raised, so it is
  // dropped and the byte before it goes up: "a\xff" gives "b". With nothing left to raise, the end
  // is a single zero byte.
  const Case cases[] = {
      {"/a/", "/a0"}, {"abc", "abd"}, {"a\xff", "b"}, {"\xff\xff", std::string(1, '\0')}, {"", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixRangeEnd(c.prefix), c.end) << "prefix: " << c.prefix;
}

TEST(StatusErrorTest, KeepsEtcdTextsAndNamesOtherCodes) {
  EXPECT_EQ(statusError(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: key is not provided")).Text(),
            "etcdserver: key is not provided");
  EXPECT_EQ(statusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")).Text(),
            "rpc error: code = Unavailable desc = connection refused");
  EXPECT_TRUE(isInvalidToken(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "etcdserver: invalid auth token")));
  // Also about credentials, but a new token would not help, so it must not trigger another login.
  EXPECT_FALSE(isInvalidToken(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "etcdserver: user name is empty")));
}
TEST(StatusErrorTest, OnlyALeaseEtcdNoLongerHasIsTheLostLease) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    bool lost;
  };
  // Code and text must both match, and the text in full: each false row differs from the true one
  // in just one of them.
  const Case cases[] = {
      {grpc::StatusCode::NOT_FOUND, "etcdserver: requested lease not found", true},
      {grpc::StatusCode::NOT_FOUND, "etcdserver: member not found", false},
      {grpc::StatusCode::UNAVAILABLE, "etcdserver: requested lease not found", false},
      {grpc::StatusCode::NOT_FOUND, "etcdserver: requested lease not found, maybe", false},
  };
  for (const Case& c : cases) {
    const Error err = statusError(grpc::Status(c.code, c.message));
    EXPECT_EQ(err.Is(ErrLeaseNotFound()), c.lost) << c.message << " (code " << c.code << ")";
    if (c.lost) EXPECT_EQ(err.Text(), c.message);
  }
}
}  // namespace
}  // namespace kestrune::etcd
