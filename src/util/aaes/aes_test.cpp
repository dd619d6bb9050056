/*
 * Checks the base64 decoder and the AES functions built on it, mostly from tables of inputs and
 * exact results. The decoder tests pin the bytes kept on failure as well as the flag. The cipher
 * tests compare with output of the openssl tool, round-trip the three key sizes and match error
 * texts word for word, so rewording an error breaks them.
 */
#include "src/util/aaes/aes.h"

#include <gtest/gtest.h>

#include "src/base/response_error.h"
#include "src/util/aaes/base64.h"

namespace kestrune::aaes {
namespace {
// 32 characters, so that prefixes of 16 and 24 serve as the shorter keys.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(DecodeStdBase64Test, KeepsTheGroupsBeforeTheFirstBadOne) {
  struct Case {
    std::string_view text, bytes;
    bool ok;
  };
  // A failing case still expects the bytes of its complete groups: "c2VjcmV0MQ" keeps "secret"
  // from two groups and drops the unpadded "MQ".
  const Case cases[] = {
      {"", "", true},
      {"c2VjcmV0", "secret", true},
      {"c2VjcmV0MQ==", "secret1", true},
      {"c2VjcmV0MTI=", "secret12", true},
      {"c2Vj\ncmV0\r\n", "secret", true},
      {"c2VjcmV0!", "secret", false},          // bad character in the third group
      {"c2Vj*mV0", "sec", false},              // bad character in the second group
      {"c2VjcmV0MQ", "secret", false},         // missing padding
      {"c2VjcmV0MQ=", "secret", false},        // half the padding
      {"c2OznkB8ZP==f4Eq", "secret1", false},  // data after the padding
      {"=", "", false},
      {"c2Vj-mV0", "sec", false},  // URL alphabet is not the standard one
  };
  for (const Case& c : cases) {
    const auto got = DecodeStdBase64(c.text);
    EXPECT_EQ(got.bytes, c.bytes) << "text: \"" << c.text << "\"";
    EXPECT_EQ(got.ok, c.ok) << "text: \"" << c.text << "\"";
  }
}

TEST(DecodeStdBase64Test, ReadsWhatEncodeWrites) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n < 8; ++n) {
    // Takes n bytes from offset 7n, so n = 5 reads bytes 35 to 39. Lengths 0 to 7 cover every
    // remainder modulo 3, and with it no padding, "=" and "==".
    const std::string bytes = all.substr(n * 7, n);
    const auto got = DecodeStdBase64(EncodeStdBase64(bytes));
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.bytes, bytes) << "length " << n;
  }
}

TEST(DecryptTest, DecryptsWhatOpenSSLEncrypted) {
  // openssl enc -aes-256-cbc -K <hex of kKey> -iv <hex of its first 16 bytes> -base64
  struct Case {
    std::string_view data, plain;
  };
  // Each cipher text is one block: "redis-pass" is 10 bytes plus 6 of padding, the empty text 16
  // of padding alone.
  const Case cases[] = {
      {"FDD6aLf2QCYwLS6C0wJjnA==", "redis-pass"},
      {"OK6Do+3SKnHs8pZTnd9zIA==", ""},  // a padded empty text is still a text
  };
  for (const Case& c : cases) {
    auto got = Decrypt(c.data, kKey);
    ASSERT_TRUE(got.has_value()) << c.data << ": " << got.error().Text();
    EXPECT_EQ(*got, c.plain);
  }
}

TEST(DecryptTest, RoundTripsEveryKeySize) {
  for (std::string_view key : {kKey.substr(0, 16), kKey.substr(0, 24), kKey}) {
    // The empty and the sixteen-byte text both gain a full block of padding, the edge where a
    // count of 0 would be ambiguous.
    for (std::string_view plain : {"", "x", "exactly sixteen!", "中文密码 with more than one block"}) {
      auto cipher = Encrypt(plain, key);
      ASSERT_TRUE(cipher.has_value());
      auto back = Decrypt(*cipher, key);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(*back, plain) << "key size " << key.size();
    }
  }
}

TEST(DecryptTest, RefusesBadInputWithTheMatchingError) {
  struct Case {
    std::string_view data, key, error;
  };
  // The cases follow the order of Decrypt's checks, each passing those before it: base64, key
  // size, whole blocks, padding. The truncated value is valid base64 of 15 bytes, so only the
  // block check can refuse it.
  const Case cases[] = {
      {"not base64!", kKey, "illegal base64 data"},
      {"FDD6aLf2QCYwLS6C0wJjnA==", kKey.substr(0, 31), "crypto/aes: invalid key size 31"},
      {"FDD6aLf2QCYwLS6C0wJj", kKey, "crypto/cipher: input not full blocks"},  // truncated value
      {"", kKey, "加密字符串错误！"},                                          // nothing to unpad
      {"fb2IJy+yWTdpKjuBAEdBdQ==", kKey, "加密字符串错误！"},                  // last byte counts 102 of 16
  };
  for (const Case& c : cases) {
    auto got = Decrypt(c.data, c.key);
    ASSERT_FALSE(got.has_value()) << c.data;
    EXPECT_EQ(got.error().Text(), c.error) << c.data;
  }
}

TEST(Pkcs7UnPaddingTest, FailsAsAResponseError) {
  auto got = pkcs7UnPadding("");
  ASSERT_FALSE(got.has_value());
  const base::ResponseError* r = got.error().AsResponse();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Code, 100050041);
  EXPECT_EQ(r->Message, "加密字符串错误！");
  // The final 2 removes itself and the 9 before it: 5 - 2 leaves 3 bytes.
  auto unpadded = pkcs7UnPadding(std::string("abc\x09\x02", 5));
  ASSERT_TRUE(unpadded.has_value());
  EXPECT_EQ(*unpadded, "abc");  // only the last byte counts
}
}  // namespace
}  // namespace kestrune::aaes
