// Reloading the seed while the simulator runs: only new records are added.
#include "tools/platform-sim/seed_reload.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

// Store has a move constructor and so no implicit copy; the explicit move is needed because *store
// is an lvalue.
Store storeOf(const char* seed) {
  auto store = Store::FromJson(json::parse(seed));
  EXPECT_TRUE(store) << store.error().Text();
  return std::move(*store);
}

const char* const kRunning = R"({"data": {"p1": {"flow": [{"id": "f1", "name": "old"}]}}})";

TEST(AddNewRecordsTest, AddsWhatTheStoreLacksAndKeepsWhatCallsChanged) {
  Store store = storeOf(kRunning);
  // Makes the stored f1 differ from the seed's f1, so an overwrite by the reload would show.
  ASSERT_TRUE(store.Update("flow", "p1", "f1", {{"invalid", true}}));
  // Mixes a known id, a new one, a record without id, a latest value, and a project the store
  // lacks.
  const json seed = json::parse(R"({"data": {
      "p1": {"flow": [{"id": "f1", "name": "old"}, {"id": "f2", "name": "new"}, {"name": "no id"}],
             "dataLatest": [{"tableId": "t", "id": "r1", "tagId": "x", "value": 1}]},
      "p2": {"flow": [{"id": "f3", "name": "other project"}]}}})");

  auto added = AddNewRecords(store, seed);

  ASSERT_TRUE(added) << added.error().Text();
  // Only f2 and f3 count: f1 is known, one record has no id, and dataLatest is not reloaded.
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(store.Collection("flow", "p1"),
            json::parse(R"([{"id": "f1", "name": "old", "invalid": true}, {"id": "f2", "name": "new"}])"));
  EXPECT_EQ(store.Collection("flow", "p2"), json::parse(R"([{"id": "f3", "name": "other project"}])"));
  EXPECT_EQ(store.Latest("p1"), json::array());
  // The same seed again adds nothing, as f2 and f3 are now in the store.
  EXPECT_EQ(*AddNewRecords(store, seed), 0);
}

TEST(AddNewRecordsTest, RefusesABadSeedAndChangesNothing) {
  struct Case {
    const char* seed;
    std::string want;
  };
  // In the second case flow f2 is fine and only the user entry is wrong, yet f2 must not be added
  // either.
  const Case cases[] = {
      {R"([1])", "seed: want a JSON object"},
      {R"({"data": {"p1": {"flow": [{"id": "f2"}], "user": 5}}})", "seed data.p1.user: want a list"},
  };
  for (const Case& c : cases) {
    Store store = storeOf(kRunning);
    auto added = AddNewRecords(store, json::parse(c.seed));
    ASSERT_FALSE(added) << c.seed;
    EXPECT_EQ(added.error().Text(), c.want) << c.seed;
    EXPECT_EQ(store.Collection("flow", "p1").size(), 1u) << c.seed;
  }
}

TEST(ReloadSeedTest, SaysWhatHappened) {
  testing::TempDir dir;
  const std::string good = dir.WriteFile("seed.json", R"({"data": {"p1": {"flow": [{"id": "f2"}]}}})");
  const std::string bad = dir.WriteFile("bad.json", "{");
  Store store = storeOf(kRunning);
  // The good file goes first, so the final count of 2, f1 and f2, also shows that the two failed
  // reloads left the store alone.
  EXPECT_EQ(ReloadSeed(store, good), "platform-sim seed reloaded: 1 new record(s)");
  EXPECT_EQ(ReloadSeed(store, bad), "platform-sim seed reload failed: " + bad + " is not JSON");
  EXPECT_EQ(ReloadSeed(store, dir.path() + "/none.json"),
            "platform-sim seed reload failed: cannot read " + dir.path() + "/none.json");
  EXPECT_EQ(store.Collection("flow", "p1").size(), 2u);
}
}  // namespace
}  // namespace kestrune::platformsim
