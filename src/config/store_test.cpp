/*
 * Checks SettingsStore on local instances, so the tests share nothing with each other or with the
 * process-wide store. They merge small trees and compare the whole tree, a section read by path,
 * or a decoded record.
 */
#include "src/config/store.h"

#include <gtest/gtest.h>

namespace kestrune::config {
namespace {

TEST(SettingsStoreTest, FoldsKeysAndMergesLeafByLeaf) {
  SettingsStore store;
  ASSERT_TRUE(store.Merge({{"App", {{"API", {{"AK", "a"}, {"Metadata", {{"Zone", "1"}}}}}, {"RunMode", "x"}}}}));
  // "APP" and "api" meet the sections stored by the first merge, so metadata keeps zone and gains
  // rack.
  ASSERT_TRUE(store.Merge({{"APP", {{"api", {{"Sk", "s"}, {"metadata", {{"Rack", "2"}}}}}}}}));
  // A section replaces the text "x" whole, and the list shows that keys inside list elements are
  // folded too.
  ASSERT_TRUE(store.Merge({{"app", {{"runmode", {{"now", "a section"}}}}}, {"List", {{{"InList", 1}}}}}));
  const Tree want = {{"app",
                      {{"api", {{"ak", "a"}, {"sk", "s"}, {"metadata", {{"zone", "1"}, {"rack", "2"}}}}},
                       {"runmode", {{"now", "a section"}}}}},
                     {"list", {{{"inlist", 1}}}}};
  EXPECT_EQ(store.All(), want);
  EXPECT_FALSE(store.Merge("not a section").has_value());
}

TEST(SettingsStoreTest, KeysDifferingOnlyInCaseReplaceEachOtherWhole) {
  SettingsStore store;
  ASSERT_TRUE(store.Merge({{"App", {{"A", 1}}}, {"APP", {{"B", 2}}}}));
  EXPECT_EQ(store.All(), (Tree{{"app", {{"a", 1}}}}));  // "App" sorts after "APP"
}

TEST(SettingsStoreTest, ReadsASectionByACaseInsensitivePath) {
  SettingsStore store;
  ASSERT_TRUE(store.Merge({{"App", {{"API", {{"projectId", "p2"}}}, {"RunMode", "debug"}}}}));
  EXPECT_EQ(store.Section("App.API"), (Tree{{"projectid", "p2"}}));
  EXPECT_EQ(store.Section("app.api"), store.Section("APP.Api"));
  EXPECT_EQ(store.Section("App.Missing"), Tree::object());
  EXPECT_EQ(store.Section("App.RunMode"), Tree::object());  // a value, not a section
  // projectId holds a text, so looking for "deeper" below it ends in an empty section, not an
  // error.
  EXPECT_EQ(store.Section("App.API.projectId.deeper"), Tree::object());
}

TEST(SettingsStoreTest, DecodesTheWholeStoreIntoARecord) {
  SettingsStore store;
  ASSERT_TRUE(store.Merge({{"App", {{"ServerName", "a"}, {"Log", {{"Level", 4}}}}}}));
  AppConfig first;
  ASSERT_TRUE(store.Decode(first));
  EXPECT_EQ(first.App.ServerName, "a");
  ASSERT_TRUE(store.Merge({{"ServerName", "top"}}));
  Config second = first.App;
  // The store has no log section at its top level, so decoding must leave this field alone, while
  // the top-level ServerName replaces "a".
  second.Log.Format = "kept";
  ASSERT_TRUE(store.Decode(second));
  EXPECT_EQ(second.ServerName, "top");
  EXPECT_EQ(second.Log.Format, "kept");
}
}  // namespace
}  // namespace kestrune::config
