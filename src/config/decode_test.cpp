/*
 * Pins down the lenient rules for turning a settings tree into records, and where the leniency
 * ends. One large tree covers most conversions at once; tables of cases then cover the edges of
 * text lists and the exact error texts. Targets are often filled beforehand, because keeping or
 * replacing an old value is part of what is tested.
 */
#include "src/config/decode.h"

#include <gtest/gtest.h>

namespace kestrune::config {
namespace {

// The tree mixes key spellings, gives numbers and truths as texts and the reverse, and holds an
// unknown section that must be skipped without an error.
TEST(DecodeTest, MatchesMembersWithoutCaseAndConvertsWeakly) {
  const Tree tree = {
      {"servername", "svc"},
      {"RUNMODE", "debug"},
      {"unknown", {{"deep", 1}}},
      {"printconfig", "true"},
      {"swagger", 1},
      {"log", {{"level", "5"}, {"maxage", 7.9}, {"rotationcount", "12"}, {"enablehook", "1"}, {"hooklevels", "a,b"}}},
      {"redis", {{"addrs", "h1:1,h2:2"}, {"poolsize", -3.7}, {"password", 42}}},
      {"server", {{"metadata", {{"zone", "a"}, {"n", 1}}}, {"http", {{"port", "8080"}, {"timeout", 30}}}}},
      {"endpoints", {{{"host", "e1"}}, {{"host", "e2"}, {"metadata", {{"k", true}}}}}},
      {"api", {{"services", {{"spm", {{"metadata", {{"v", "1"}}}}}}}, {"projectid", "p1"}, {"timeout", "0"}}},
      {"tsdb", {{"influx2", {{"usegzip", false}, {"maxretries", 3}}}}},
      {"etcd", {{"endpoints", {"a:1", "b:2"}}, {"dialtimeout", ""}}},
  };
  Config got;
  got.Version = "kept";  // absent keys keep the member's value
  got.Log.Format = "json";
  ASSERT_TRUE(Decode(tree, got).has_value());

  EXPECT_EQ(got.Version, "kept");
  EXPECT_EQ(got.ServerName, "svc");
  EXPECT_EQ(got.RunMode, "debug");
  EXPECT_TRUE(got.PrintConfig);
  EXPECT_TRUE(got.Swagger);
  EXPECT_EQ(got.Log.Level, 5);
  EXPECT_EQ(got.Log.MaxAge, 7);  // truncated
  EXPECT_EQ(got.Log.RotationCount, 12u);
  EXPECT_TRUE(got.Log.EnableHook);
  EXPECT_EQ(got.Log.HookLevels, (TextList{"a", "b"}));
  EXPECT_EQ(got.Log.Format, "json");
  EXPECT_EQ(got.Redis.Addrs, (TextList{"h1:1", "h2:2"}));
  // Truncation goes towards zero: -3.7 gives -3, where rounding down would give -4.
  EXPECT_EQ(got.Redis.PoolSize, -3);
  EXPECT_EQ(got.Redis.Password, "42");
  EXPECT_EQ(got.Server.Metadata, (TextMap{{"n", "1"}, {"zone", "a"}}));
  EXPECT_EQ(got.Server.HTTP.Port, 8080);
  EXPECT_EQ(got.Server.HTTP.Timeout, 30u);
  ASSERT_EQ(got.Endpoints.size(), 2u);
  EXPECT_EQ(got.Endpoints[1].Host, "e2");
  // A truth value stored as text becomes "1", not "true".
  EXPECT_EQ(got.Endpoints[1].Metadata, (TextMap{{"k", "1"}}));
  EXPECT_EQ(got.API.Services["spm"].Metadata, (TextMap{{"v", "1"}}));
  EXPECT_EQ(got.API.ProjectId, "p1");
  EXPECT_EQ(got.TSDB.Influx2.UseGZip, std::optional<bool>(false));
  EXPECT_EQ(got.TSDB.Influx2.MaxRetries, std::optional<uint64_t>(3));
  // An absent key leaves the optional empty, so "not set" can be told from a given 0.
  EXPECT_FALSE(got.TSDB.Influx2.LogLevel.has_value());
  EXPECT_EQ(got.Etcd.Endpoints, (TextList{"a:1", "b:2"}));
  // An empty text counts as a given 0 and replaces the default of 5 that the next test relies on.
  EXPECT_EQ(got.Etcd.DialTimeout, 0);
}

TEST(DecodeTest, AnEtcdDialLeftWithoutTimeoutStillEnds) {
  Config got;
  ASSERT_TRUE(Decode(Tree{{"etcd", {{"endpoints", {"a:1"}}}}}, got).has_value());
  // Here the key is absent, so the record's own default of 5 seconds stays.
  EXPECT_EQ(got.Etcd.DialTimeout, 5);
}

TEST(DecodeTest, TextListEdges) {
  struct Case {
    Tree value;
    TextList want;
  };
  const Case cases[] = {
      {"a,b", {"a", "b"}}, {"a", {"a"}}, {"", {}}, {"a,,b,", {"a", "", "b", ""}}, {5, {"5"}}, {Tree::array(), {}},
  };
  for (const Case& c : cases) {
    RedisSection got;
    // The old entry shows that a given value replaces the list instead of adding to it; even ""
    // and an empty list clear it.
    got.Addrs = {"old"};
    ASSERT_TRUE(Decode(Tree{{"Addrs", c.value}}, got).has_value()) << c.value;
    EXPECT_EQ(got.Addrs, c.want) << c.value;
  }
}

// Both keys match ProjectId. They differ at "I" (0x49) and "i" (0x69), so "projectid" sorts last,
// is decoded last and overwrites "given".
TEST(DecodeTest, TheLastOfTwoMatchingKeysInByteOrderWins) {
  APISection got;
  ASSERT_TRUE(Decode(Tree{{"projectId", "given"}, {"projectid", "centre"}}, got).has_value());
  EXPECT_EQ(got.ProjectId, "centre");
}

// The expected paths use the spelling of the members and give list items a zero-based index. The
// kind wanted is that of the level that failed: a section for Addrs itself wants a list, while a
// list inside it wants a text at Addrs[1].
TEST(DecodeTest, RefusesValuesOfTheWrongKindNamingTheMember) {
  struct Case {
    Tree tree;
    std::string error;
  };
  const Case cases[] = {
      {{{"App", "text"}}, "App: expected a section, got a text"},
      {{{"App", {{"Log", {1, 2}}}}}, "App.Log: expected a section, got a list"},
      {{{"App", {{"Log", {{"Level", "four"}}}}}}, "App.Log.Level: expected an integer, got a text"},
      {{{"App", {{"Log", {{"RotationCount", -1}}}}}},
       "App.Log.RotationCount: expected an unsigned integer, got a number"},
      {{{"App", {{"Log", {{"Level", 1e300}}}}}}, "App.Log.Level: expected an integer, got a number"},
      {{{"App", {{"PrintConfig", "yes"}}}}, "App.PrintConfig: expected a truth value, got a text"},
      {{{"App", {{"Redis", {{"Addrs", {{"a", 1}}}}}}}}, "App.Redis.Addrs: expected a list, got a section"},
      {{{"App", {{"Redis", {{"Addrs", {"a", {1}}}}}}}}, "App.Redis.Addrs[1]: expected a text, got a list"},
      {{{"App", {{"Server", {{"Metadata", "a=b"}}}}}}, "App.Server.Metadata: expected a map, got a text"},
      {{{"App", {{"Endpoints", {"x"}}}}}, "App.Endpoints[0]: expected a section, got a text"},
  };
  for (const Case& c : cases) {
    AppConfig got;
    auto decoded = Decode(c.tree, got);
    ASSERT_FALSE(decoded.has_value()) << c.tree;
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

// A numeric member is given a text that looks like a password; the message may hold the path and
// the kind, but not the text.
TEST(DecodeTest, ErrorsNeverCarryTheValue) {
  AppConfig got;
  auto decoded = Decode(Tree{{"App", {{"Redis", {{"PoolSize", "hunter2-secret"}}}}}}, got);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().Text().find("hunter2"), std::string::npos);
}
}  // namespace
}  // namespace kestrune::config
