/*
 * Checks the length before scanning the bytes, so an overlong value is reported as such whatever
 * it contains.
 */
#include "src/base/header_value.h"

namespace kestrune::base {

Result<void> CheckHeaderValue(std::string_view key, std::string_view value) {
  if (value.size() > kMaxHeaderValueBytes) {
    return Unexpected(Errorf("请求头 %s 的值过长: %d 字节, 上限 %d 字节", key, value.size(), kMaxHeaderValueBytes));
  }
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c > 0x7e) {
      // Positions count from one: index 2 is reported as 3.
      return Unexpected(Errorf("请求头 %s 的值含有不可发送的字节 0x%02x (第 %d 字节)", key, c, i + 1));
    }
  }
  return {};
}
}  // namespace kestrune::base
