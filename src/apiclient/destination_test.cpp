#include "src/apiclient/destination.h"

#include <gtest/gtest.h>

#include <map>

#include "src/apiclient/call_path.h"
#include "src/entitys/flow_schema.h"
#include "src/entitys/project_schema.h"

namespace kestrune::apiclient {
namespace {
using entitys::FlowSchema;
using nlohmann::json;

const char* kFlow = R"({"id":"f1","name":"n","flow":{"nodes":[{"id":"a"}]},"settings":{"type":"day"},
  "type":"计划事件","disable":false,"isDelete":null,"createTime":"2026-01-05 09:00:00","startTime":"",
  "extra":null,"publishFlow":[{"id":"a","next":null}],"status":"published","hasNoPublish":true})";

// Whatever a target is, decoding a value the caller gives up must give what
// decoding a borrowed one gives, the same refusals included.
template <class T>
void expectSameAsCopying(const json& j) {
  T moved{}, copied{};
  std::string moved_error, copied_error;
  if (auto ok = Destination(&moved).Decode(json(j)); !ok) moved_error = ok.error().Text();
  try {
    copied = j.get<T>();
  } catch (const std::exception& e) {
    copied_error = e.what();
  }
  EXPECT_EQ(moved_error, copied_error) << j.dump();
  if (copied_error.empty()) {
    EXPECT_EQ(json(moved), json(copied)) << j.dump();
  }
}

TEST(DestinationTest, DecodingAGivenUpValueEqualsDecodingACopy) {
  const json flow = json::parse(kFlow);
  const json values[] = {
      flow,
      json::array({flow, json::object(), nullptr}),
      json::array(),
      nullptr,
      json::object(),
      json::parse(R"({"id":5})"),
      json::parse(R"({"settings":[1]})"),
      json::parse(R"({"publishFlow":[1]})"),
      json::parse(R"({"disable":"yes"})"),
      json::parse(R"([{"id":"f1"},{"name":7}])"),
      json("text"),
  };
  for (const json& j : values) {
    expectSameAsCopying<FlowSchema>(j);
    expectSameAsCopying<std::vector<FlowSchema>>(j);
    expectSameAsCopying<json>(j);
  }
  expectSameAsCopying<std::map<std::string, json>>(flow);

  // A record with a borrowing from_json only is still decoded, element by element.
  std::vector<entitys::ProjectSchema> projects;
  ASSERT_TRUE(Destination(&projects).Decode(json::parse(R"([{"id":"p1","status":true},{}])")));
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].ID + "|" + projects[1].ID, "p1|");
  EXPECT_TRUE(projects[0].Status);
}

TEST(DestinationTest, DecodingFromABorrowedValueLeavesItAlone) {
  const json flow = json::parse(kFlow);
  std::vector<FlowSchema> list;
  ASSERT_TRUE(Destination(&list).Decode(json::array({flow})));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].PublishFlow, flow["publishFlow"]);
  EXPECT_EQ(flow, json::parse(kFlow));
  EXPECT_TRUE(Destination().Decode(flow)) << "an empty destination discards";
}
// A reader of text gets a reply's bytes as they came, and a tree (a fake's
// reply) written as text; its refusal is a decoding error like any other.
TEST(DestinationTest, AReaderOfTextGetsTheReplyUnparsed) {
  std::vector<std::string> read;
  auto reader = Destination::OfText([&](std::string_view text) -> Result<void> {
    if (text == "[0]") return Unexpected(Error::New("not a list of flows"));
    read.emplace_back(text);
    return {};
  });
  ASSERT_TRUE(reader.TakesText());
  const std::string bytes = R"([ {"id" : "f1"} ])";
  ASSERT_TRUE(DecodeInto(bytes, reader));
  ASSERT_TRUE(reader.Decode(json::parse(bytes)));
  EXPECT_EQ(read, (std::vector<std::string>{bytes, R"([{"id":"f1"}])"}));

  auto refused = DecodeInto("[0]", reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "解析请求结果错误, not a list of flows");
  EXPECT_TRUE(DecodeInto("", reader)) << "no bytes: nothing to read";
  EXPECT_EQ(read.size(), 2u);
  EXPECT_FALSE(Destination().TakesText());
}
}  // namespace
}  // namespace kestrune::apiclient
