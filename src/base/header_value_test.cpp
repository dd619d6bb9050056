/*
 * Pins down both sides of CheckHeaderValue: values it accepts, and the exact error text for those
 * it refuses.
 */
#include "src/base/header_value.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::base {
namespace {

TEST(HeaderValueTest, AcceptsPrintableAsciiUpToTheLimit) {
  // Space and "~" are the two ends of the accepted range, and the last value is exactly at the
  // length limit.
  for (const std::string& value :
       {std::string(), std::string("plant-a"), std::string(" ~!{}"), std::string(kMaxHeaderValueBytes, 'x')}) {
    EXPECT_TRUE(CheckHeaderValue("x-request-project", value)) << value.size();
  }
}

TEST(HeaderValueTest, RefusesWhatATransportWouldRefuseNamingTheKey) {
  struct Case {
    std::string value;
    std::string text;
  };
  // The first bad byte decides the text. The explicit length 3 keeps the embedded NUL, where a
  // plain literal would stop.
  const Case cases[] = {
      {"\xc3\xa9", "请求头 x-request-project 的值含有不可发送的字节 0xc3 (第 1 字节)"},
      {"ab\r\nX-Evil: 1", "请求头 x-request-project 的值含有不可发送的字节 0x0d (第 3 字节)"},
      {std::string("a\0b", 3), "请求头 x-request-project 的值含有不可发送的字节 0x00 (第 2 字节)"},
      {"tab\there", "请求头 x-request-project 的值含有不可发送的字节 0x09 (第 4 字节)"},
      {"\x7f", "请求头 x-request-project 的值含有不可发送的字节 0x7f (第 1 字节)"},
      {std::string(60000, 'p'), "请求头 x-request-project 的值过长: 60000 字节, 上限 4096 字节"},
  };
  for (const auto& c : cases) {
    auto checked = CheckHeaderValue("x-request-project", c.value);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Text(), c.text);
  }
}
}  // namespace
}  // namespace kestrune::base
