#include "src/entitys/flow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace kestrune::entitys {
namespace {
using nlohmann::json;

// The records as JSON less the drawing and extra, or the refusal's text.
template <class Read>
std::string shown(Read read) {
  try {
    json out = json::array();
    for (const FlowSchema& f : read()) {
      json one = f;
      one.erase("flow");
      one.erase("extra");
      out.push_back(std::move(one));
    }
    return out.dump();
  } catch (const json::exception& e) {
    return e.what();
  }
}

// What a parse and a decode through from_json give.
std::string viaTree(const std::string& text) {
  return shown([&] {
    const json j = json::parse(text);
    if (!j.is_array()) std::ignore = j.get<std::vector<FlowSchema>>();  // refused as a list
    std::vector<FlowSchema> list;
    for (const auto& e : j) list.push_back(e.get<FlowSchema>());
    return list;
  });
}

std::string viaReader(const std::string& text) {
  return shown([&] {
    auto list = ParseFlowList(text);
    for (const auto& f : list) EXPECT_TRUE(f.Flow.is_null() && f.Extra.is_null()) << text;
    return list;
  });
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(FlowListTest, ReadsWhatATreeDecodeReadsAndRefusesWithItsWords) {
  const std::vector<std::string> cases = {
      // Whole records, nulls, absent and unknown keys.
      R"([{"id":"f1","name":"每天","flow":{"nodes":[{"id":"a","next":["b"]}]},"settings":{"type":"day","startTime":{"hour":8,"minute":0.5,"x":[1,{"y":null}]}},"type":"计划事件","disable":false,"isDelete":null,"invalid":true,"createTime":"c","modifyTime":"m","startTime":"s","endTime":"e","extra":{"k":[1,2]},"publishFlow":[{"id":"n1"},null,{"id":"n2","deep":{"a":[[]]}}],"status":"published","hasNoPublish":true}])",
      R"([null,{},{"id":null,"settings":null,"publishFlow":null,"flow":null,"extra":null,"disable":null},{"other":{"a":[1,{"b":2}]},"id":"x"}])",
      R"([])",
      // The last of a repeated key holds.
      R"([{"id":"a","id":"b","settings":{"x":1},"settings":{"y":2},"disable":true,"disable":null}])",
      R"([{"id":5,"id":"fine"},{"settings":[1],"settings":{"ok":true}}])",
      // Members of the wrong type: the first in decoding order is named.
      R"([{"id":"ok"},{"status":1,"name":7}])",
      R"([{"name":"n","id":{"a":1}}])",
      R"([{"disable":"yes"}])",
      R"([{"invalid":[true]}])",
      R"([{"settings":"day"}])",
      R"([{"settings":[]}])",
      R"([{"flow":[{"id":1}]}])",
      R"([{"extra":"x"}])",
      R"([{"flow":3.5}])",
      R"([{"publishFlow":{"id":"n"}}])",
      R"([{"publishFlow":"n"}])",
      R"([{"publishFlow":[{"id":"n"},"second",[3]]}])",
      R"([{"publishFlow":[[1]]}])",
      // Records and lists of the wrong type.
      R"([{"id":"a"},"b",{"id":"c"}])",
      R"([[{"id":"a"}]])",
      R"({"id":"a"})",
      R"("list")",
      R"(null)",
      R"(12)",
      // Parse errors beat type errors, wherever they stand.
      R"([{"id":1},{"id":"b"})",
      R"({"id":1)",
      R"([{"id":"a"}] trailing)",
      "[{\"id\":\"\xff\"}]",
      R"([{"id":"a\u0000b"},{"name":"\ud83d\ude00"}])",
      "",
      // Where two parsers may part: numbers at the edges of their kinds, kept
      // in the settings and the published flow; surrogates, a byte-order
      // mark, raw control characters and nesting past any fast parser's limit.
      R"([{"settings":{"a":-0,"b":-0.0,"c":0,"d":-1,"e":9223372036854775807,"f":9223372036854775808}}])",
      R"([{"settings":{"a":18446744073709551615,"b":18446744073709551616,"c":-9223372036854775809}}])",
      R"([{"publishFlow":[{"a":1e-400,"b":2.5E+3,"c":0.1,"d":1e308}]}])",
      R"([{"settings":{"a":1e400}}])",
      R"([{"flow":{"a":-1e400}}])",
      R"([{"id":"\ud800"}])",
      R"([{"id":"\udc00"}])",
      R"([{"id":"\ud800\u0041"}])",
      "\xef\xbb\xbf[{\"id\":\"bom\"}]",
      "[{\"id\":\"a\tb\"}]",
      R"([{"flow":{"a":)" + nested(800) + R"(},"id":"x"}])",
      R"([{"flow":{"a":)" + nested(1100) + R"(},"id":"y"}])",
  };
  for (const auto& text : cases) EXPECT_EQ(viaReader(text), viaTree(text)) << text;
}

TEST(FlowListTest, LeavesOutOnlyTheRecordsNestedTooDeep) {
  // 200,000 levels would overflow the stack of any recursive copy or dump of
  // the record; the reader never builds them. The first deep record names
  // itself, the second is read past before its id. A deep member nobody
  // keeps (extra) is read past without harm.
  const std::string text = R"([{"id":"a"},{"id":"deep","publishFlow":[{"x":)" + nested(200000) +
                           R"(}],"name":"n"},{"id":"b","settings":{"s":)" + nested(250) + R"(}},)" +
                           R"({"settings":{"e":)" + nested(300) + R"(},"id":"late"},)" + R"({"extra":{"e":)" +
                           nested(300) + R"(},"id":"kept"},{"id":"c","status":1}])";
  std::vector<std::string> tooDeep;
  std::vector<FlowSchema> list;
  // A wrong member of another record still refuses the list, as before.
  EXPECT_THROW(ParseFlowList(text, &tooDeep), json::type_error);
  EXPECT_EQ(tooDeep, (std::vector<std::string>{"deep", "#3"}));

  tooDeep.clear();
  const std::string fine = text.substr(0, text.size() - std::string(R"(,{"id":"c","status":1}])").size()) + "]";
  list = ParseFlowList(fine, &tooDeep);
  EXPECT_EQ(tooDeep, (std::vector<std::string>{"deep", "#3"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "a");
  EXPECT_EQ(list[1].ID, "b");
  EXPECT_EQ(list[2].ID, "kept");
  EXPECT_EQ(list[1].Settings.dump().size(), std::string(R"({"s":)").size() + 500 + 1);
}
}  // namespace
}  // namespace kestrune::entitys
