/*
 * Checks error identity and wrapping, the formatting that builds error texts, and the response
 * records errors can carry. The shared theme is what a wrap keeps: %w keeps the cause and all that
 * hangs from it, while %s keeps only words.
 */
#include "src/base/error.h"

#include <gtest/gtest.h>

#include "src/base/response_error.h"

namespace kestrune::base {
namespace {

// Shared by several tests, because a second error made from the same text would not match it.
const Error kSentinel = Error::New("报警无流程处理");

TEST(ErrorTest, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(Error::New("x"));
}

TEST(ErrorTest, WrapKeepsTheCauseFormatKeepsOnlyText) {
  const Error wrapped = Errorf("流程 %s 失败,%w", "f1", kSentinel);
  EXPECT_EQ(wrapped.Text(), "流程 f1 失败,报警无流程处理");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_EQ(wrapped.Cause(), kSentinel);

  const Error formatted = Errorf("获取失败:%s", kSentinel);
  EXPECT_EQ(formatted.Text(), "获取失败:报警无流程处理");
  EXPECT_FALSE(formatted.Is(kSentinel));

  // Identity, not text: an error with the same words is a different error.
  EXPECT_FALSE(Error::New("报警无流程处理").Is(kSentinel));
  // Through several levels.
  EXPECT_TRUE(Errorf("outer: %w", Errorf("middle: %w", kSentinel)).Is(kSentinel));
}

TEST(PrintfTest, RendersTheVerbsTheTextsUse) {
  struct Case {
    std::string got, want;
  };
  // Arguments that do not fit the format show up in the text instead of failing: one too few gives
  // %!s(MISSING), one too many %!(EXTRA 1). The last row is the largest uint64_t, which would come
  // out as -1 if it passed through a signed type.
  const Case cases[] = {
      {Sprintf("%s-%d-%v", "a", 42, 2.5), "a-42-2.5"},
      {Sprintf("%+v", Error::New("boom")), "boom"},
      {Sprintf("%02d:%02d", 7, 5), "07:05"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("%s", "a", 1), "a%!(EXTRA 1)"},
      {Sprintf("%v", nlohmann::json::parse(R"({"a":[1,"x"]})")), R"({"a":[1,"x"]})"},
      {Sprintf("%-4s|%4s", "ab", "cd"), "ab  |  cd"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PlainFloatTest, NeverAnExponent) {
  EXPECT_EQ(PlainFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(PlainFloat(-1.5e-5), "-0.000015");
  EXPECT_EQ(PlainFloat(123.0), "123");
  // The sum is not exactly the double nearest 0.3, and all 17 digits are needed to tell them
  // apart.
  EXPECT_EQ(PlainFloat(0.1 + 0.2), "0.30000000000000004");
}

TEST(ResponseErrorTest, Constructors) {
  const Error bad = New400Response(100050041, "加密字符串错误！");
  const ResponseError* r = bad.AsResponse();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Code, 100050041);
  EXPECT_EQ(r->Field, "");
  // With no data given, the record holds an empty JSON object rather than null.
  EXPECT_EQ(r->Data, nlohmann::json::object());
  EXPECT_EQ(bad.Text(), "加密字符串错误！");

  // The status comes first, then field, code and data; the format and its arguments follow. With
  // no cause, the formatted message is also the error's text.
  const Error with_field = NewResponseWithField(422, "name", 7, nullptr, "bad %s", "name");
  EXPECT_EQ(with_field.AsResponse()->Field, "name");
  EXPECT_EQ(with_field.Text(), "bad name");

  const Error internal = ErrInternalServer();
  EXPECT_EQ(internal.AsResponse()->StatusCode, 500);
  EXPECT_EQ(internal.AsResponse()->Code, 500);
  EXPECT_EQ(internal.Text(), "服务器发生错误");
}

TEST(ResponseErrorTest, WrapReportsTheCauseAndRecordsAStack) {
  // Unlike WithStack, wrapping an empty error here still yields an error, whose text falls back to
  // the formatted message.
  const Error none = WrapResponseWithField(Error(), 500, "", 1, nullptr, "包装 %d", 1);
  EXPECT_EQ(none.AsResponse()->ERR, Error());
  EXPECT_EQ(none.Text(), "包装 1");

  const Error wrapped = WrapResponseWithField(kSentinel, 500, "", 1, nullptr, "包装");
  // Once there is a cause, its text is what the error reports, and the wrapper's own words remain
  // only in Message.
  EXPECT_EQ(wrapped.Text(), "报警无流程处理");
  EXPECT_EQ(wrapped.AsResponse()->Message, "包装");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  // Frames are each written after a newline and a tab, so this prefix shows that a stack was
  // recorded along the chain.
  EXPECT_TRUE(wrapped.Detailed().starts_with("报警无流程处理\n\t")) << wrapped.Detailed();
  // Found through a later wrap too.
  EXPECT_NE(Errorf("outer: %w", wrapped).AsResponse(), nullptr);
  // Formatted with %s, the new error has no cause, so the walk ends before it reaches the record.
  EXPECT_EQ(Errorf("outer: %s", wrapped).AsResponse(), nullptr);
}
}  // namespace
}  // namespace kestrune::base
