/*
 * Runs DecryptConfig over literal trees and compares whole trees, so a value that must stay
 * untouched is checked as strictly as one that is replaced. The "ENC(" test sets no key, while the
 * "AES(" tests hand theirs over through environment variables, because DecryptConfig takes no key
 * argument. Successful values are sealed by the aes helper or given as fixed ciphertext. The
 * failure test runs a table of key, key file and value, and ends with the one case that must
 * succeed.
 */
#include "src/config/decrypt.h"

#include <gtest/gtest.h>

#include "src/util/aaes/aes.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

namespace kestrune::config {
namespace {
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

using testing::ScopedEnv;

std::string aes(std::string_view plain) { return "AES(" + *aaes::Encrypt(plain, kKey) + ")"; }

TEST(DecryptConfigTest, DecodesENCValuesEverywhere) {
  // "c2VjcmV0" decodes in groups of four: "c2Vj" gives "sec" and "cmV0" gives "ret". In "partial"
  // the second group holds a "*", so only "sec" is left and no error is raised.
  Tree cfg = {
      {"plain", "ENC(c2VjcmV0)"},
      {"empty", "ENC()"},
      {"open", "ENC(c2VjcmV0"},
      {"lower", "enc(c2VjcmV0)"},
      {"short", "ENC"},
      {"partial", "ENC(c2Vj*mV0)"},  // decoding stops at the bad group
      {"number", 5},
      {"Etcd", {{"Endpoints", {"ENC(aDE6MQ==)", "ENC(aDI6Mg==)"}}}},
      {"Endpoints", {{{"Host", "ENC(ZTE=)"}}}},
  };
  ASSERT_TRUE(DecryptConfig(cfg).has_value());
  // The prefix is matched with its case and needs the closing parenthesis, so "open", "lower" and
  // "short" come back as they were.
  const Tree want = {
      {"plain", "secret"},
      {"empty", ""},
      {"open", "ENC(c2VjcmV0"},
      {"lower", "enc(c2VjcmV0)"},
      {"short", "ENC"},
      {"partial", "sec"},
      {"number", 5},
      {"Etcd", {{"Endpoints", {"h1:1", "h2:2"}}}},
      {"Endpoints", {{{"Host", "e1"}}}},
  };
  EXPECT_EQ(cfg, want);
}

TEST(DecryptConfigTest, DecryptsAESValuesWithTheDeploymentKey) {
  ScopedEnv key("KESTRUNE_CONFIG_KEY", std::string(kKey).c_str());
  // The bare "AES" has no parenthesis and must pass through as ordinary text.
  Tree cfg = {{"Redis", {{"Password", aes("redis-pass")}, {"Addrs", {aes("a:1")}}}}, {"x", "AES"}};
  ASSERT_TRUE(DecryptConfig(cfg).has_value());
  EXPECT_EQ(cfg, (Tree{{"Redis", {{"Password", "redis-pass"}, {"Addrs", {"a:1"}}}}, {"x", "AES"}}));
}

TEST(DecryptConfigTest, AFailedAESValueIsADecryptFailure) {
  testing::TempDir dir;
  const std::string key_file = dir.WriteFile("key", std::string(kKey) + "\n");
  const std::string short_file = dir.WriteFile("short", "0123456789");
  struct Case {
    const char* key;
    const char* key_file;
    std::string value;
    std::string error;
  };
  // The first three rows have a good key, so the value itself fails; 20 base64 characters without
  // padding give 15 bytes, one short of an AES block. The other rows carry a full 16-byte block,
  // so only the key can fail.
  const Case cases[] = {
      {kKey.data(), nullptr, "AES(not base64!)", "解析密码错误,illegal base64 data"},
      {kKey.data(), nullptr, "AES()", "解析密码错误,加密字符串错误！"},
      {kKey.data(), nullptr, "AES(FDD6aLf2QCYwLS6C0wJj)", "解析密码错误,crypto/cipher: input not full blocks"},
      {nullptr, nullptr, "AES(FDD6aLf2QCYwLS6C0wJjnA==)",
       "解析密码错误,no configuration key: set KESTRUNE_CONFIG_KEY or KESTRUNE_CONFIG_KEY_FILE"},
      {"too-short-key", nullptr, "AES(FDD6aLf2QCYwLS6C0wJjnA==)",
       "解析密码错误,the configuration key from KESTRUNE_CONFIG_KEY must be 32 bytes, not 13"},
      {nullptr, short_file.c_str(), "AES(FDD6aLf2QCYwLS6C0wJjnA==)",
       "解析密码错误,the configuration key from KESTRUNE_CONFIG_KEY_FILE must be 32 bytes, not 10"},
  };
  for (const Case& c : cases) {
    ScopedEnv key("KESTRUNE_CONFIG_KEY", c.key);
    ScopedEnv file("KESTRUNE_CONFIG_KEY_FILE", c.key_file);
    Tree cfg = {{"Password", c.value}};
    auto got = DecryptConfig(cfg);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_TRUE(got.error().Is(ErrDecryptPassword()));
    EXPECT_EQ(got.error().Text(), c.error);
    // A null key cannot be searched for, so the check that the error does not leak the key runs
    // only for rows that set one.
    if (c.key) {
      EXPECT_EQ(got.error().Text().find(c.key), std::string::npos);
    }
  }
  // The key file may end with a line end.
  ScopedEnv no_key("KESTRUNE_CONFIG_KEY", nullptr);
  // The key variable is unset first because it would win over the file.
  ScopedEnv file("KESTRUNE_CONFIG_KEY_FILE", key_file.c_str());
  Tree cfg = {{"Password", "AES(FDD6aLf2QCYwLS6C0wJjnA==)"}};
  ASSERT_TRUE(DecryptConfig(cfg).has_value());
  EXPECT_EQ(cfg["Password"], "redis-pass");
}
}  // namespace
}  // namespace kestrune::config
