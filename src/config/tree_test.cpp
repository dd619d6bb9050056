/*
 * Checks how single entries are read and how their trees are merged, without touching files or the
 * environment. The reading tests feed readEntry a key, the bytes and a format, and compare either
 * the tree or the start of the error text. The merging tests go through mergeEntries, where the
 * order of the entries decides the result.
 */
#include "src/config/tree.h"

#include <gtest/gtest.h>

namespace kestrune::config {
namespace {

TEST(FormatOfTest, TakesTheTextAfterTheLastDot) {
  EXPECT_EQ(formatOf("config.yaml"), "yaml");
  EXPECT_EQ(formatOf("app.config.json"), "json");
  // The function does not tell a file extension from the last part of a setting name. This is why
  // EnvSource sets an empty format itself instead of calling it.
  EXPECT_EQ(formatOf("App.Log.Level"), "Level");
  EXPECT_EQ(formatOf("Makefile"), "");
  EXPECT_EQ(formatOf("trailing."), "");
}

TEST(ReadEntryTest, ReadsEachFormatIntoASection) {
  struct Case {
    Entry entry;
    Tree want;
  };
  // An entry without a format keeps its data as a text, so "5" stays a text here, while the 4 read
  // from JSON is a number.
  const Case cases[] = {
      {{"a.json", R"({"App": {"Log": {"Level": 4}}})", "json"}, {{"App", {{"Log", {{"Level", 4}}}}}}},
      {{"a.yaml", "App:\n  Redis:\n    Addrs: [a, b]\n", "yaml"}, {{"App", {{"Redis", {{"Addrs", {"a", "b"}}}}}}}},
      {{"App.Log.Level", "5", ""}, {{"App", {{"Log", {{"Level", "5"}}}}}}},
      {{"RunMode", "debug", ""}, {{"RunMode", "debug"}}},
      {{"a.yaml", "", "yaml"}, Tree::object()},  // an empty document is an empty section
  };
  for (const Case& c : cases) {
    auto got = readEntry(c.entry);
    ASSERT_TRUE(got.has_value()) << c.entry.key << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.entry.key;
  }
}

TEST(ReadEntryTest, ResolvesYAMLScalarsByTheCoreSchema) {
  auto got = readEntry({"a.yaml",
                        "int: 5\nneg: -3\nhex: 0x1f\nfloat: 1.5\nyes: true\nno: False\nnull: ~\nempty:\n"
                        "quoted: \"5\"\nsingle: 'true'\ntext: 5m\nversion: 1.2.3\n",
                        "yaml"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Quoted scalars stay texts even when they look like a number or a boolean, and so do "5m" and
  // "1.2.3", which only begin like numbers. A tilde and a missing value both become null.
  const Tree want = {{"int", 5},      {"neg", -3},        {"hex", 31},       {"float", 1.5},
                     {"yes", true},   {"no", false},      {"null", nullptr}, {"empty", nullptr},
                     {"quoted", "5"}, {"single", "true"}, {"text", "5m"},    {"version", "1.2.3"}};
  EXPECT_EQ(*got, want);
}

TEST(ReadEntryTest, RefusesWhatCannotBeASection) {
  struct Case {
    Entry entry;
    std::string want_prefix;
  };
  // A hundred nested lists pass the limit of 64. The brackets are balanced, so it must be the
  // depth check that refuses the text, not a syntax error.
  const std::string deep_json = std::string(100, '[') + std::string(100, ']');
  // The last key is a hundred dots, which split into 101 empty parts, more than the 64 allowed.
  // Its error begins with the key itself, hence the expected run of dots.
  const Case cases[] = {
      {{"config.toml", "a = 1", "toml"}, "unsupported key: config.toml format: toml"},
      {{"config.yml", "a: 1", "yml"}, "unsupported key: config.yml format: yml"},
      {{"config.JSON", "{}", "JSON"}, "unsupported key: config.JSON format: JSON"},
      {{"config.xml", "<a/>", "xml"}, "xml reader cannot read config.xml"},
      {{"config.proto", "", "proto"}, "proto reader cannot read config.proto"},
      {{"a.json", R"({"App": )", "json"}, "[json.exception.parse_error"},
      {{"a.json", "[1, 2]", "json"}, "json: a.json does not hold an object"},
      {{"a.json", "{\"a\":" + deep_json + "}", "json"}, "a.json: nested deeper than 64 levels"},
      {{"a.yaml", "App: [unclosed\n", "yaml"}, "yaml: yaml-cpp: error at line"},
      {{"a.yaml", "- a\n- b\n", "yaml"}, "yaml: a.yaml does not hold a map"},
      {{"a.yaml", "? [a, b]\n: c\n", "yaml"}, "yaml: a.yaml has a key that is not a text"},
      {{std::string(100, '.'), "x", ""}, "....."},
  };
  for (const Case& c : cases) {
    auto got = readEntry(c.entry);
    ASSERT_FALSE(got.has_value()) << c.entry.key << " " << c.entry.data;
    EXPECT_TRUE(got.error().Text().starts_with(c.want_prefix)) << got.error().Text();
  }
}

// Each list holds ten aliases of the one before, so the number of texts grows tenfold per line: a0
// stands for 10, a5 for 1,000,000 and a8 for 1,000,000,000. The document itself is only about 500
// bytes long, so a limit on its size would not stop it; the values have to be counted as aliases
// are expanded.
TEST(ReadEntryTest, RefusesAnAliasBomb) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) doc += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  auto got = readEntry({"bomb.yaml", doc, "yaml"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "yaml: bomb.yaml holds more than 1048576 values");
}

TEST(MergeEntriesTest, LaterWinsListsReplaceSectionsMerge) {
  // Addrs goes from three elements to just "w", because lists are replaced whole, while Type
  // survives since Redis is merged key by key. The empty text for Level is still a value and
  // replaces 4. The entry without a format comes last and so sets ServerName.
  const std::vector<Entry> entries = {
      {"a.yaml", "App:\n  ServerName: a\n  Redis: {Addrs: [x, y, z], Type: single}\n  Log: {Level: 4}\n", "yaml"},
      {"b.json", R"({"App": {"Redis": {"Addrs": ["w"]}, "Log": {"Level": ""}, "app": {"x": 1}}})", "json"},
      {"App.ServerName", "env", ""},
  };
  auto got = mergeEntries(entries);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Tree want = {{"App",
                      {{"ServerName", "env"},
                       {"Redis", {{"Addrs", {"w"}}, {"Type", "single"}}},
                       {"Log", {{"Level", ""}}},
                       {"app", {{"x", 1}}}}}};  // letter case still counts here
  EXPECT_EQ(*got, want);
}

TEST(MergeEntriesTest, AValueAndASectionReplaceEachOther) {
  // Both directions are covered: the text at App gives way to the section built from
  // "App.Log.Level", and the section holding Other.Key gives way to the text "t", which drops Key.
  auto got =
      mergeEntries({{"App", "text", ""}, {"App.Log.Level", "4", ""}, {"Other.Key", "1", ""}, {"Other", "t", ""}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Tree{{"App", {{"Log", {{"Level", "4"}}}}}, {"Other", "t"}}));
  // The first entry reads well, but the second one's failure becomes the whole result, and nothing
  // from a.yaml is handed back.
  auto failed = mergeEntries({{"a.yaml", "a: 1", "yaml"}, {"b.ini", "", "ini"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "unsupported key: b.ini format: ini");
}
}  // namespace
}  // namespace kestrune::config
