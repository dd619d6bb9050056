/*
 * Walks a settings tree and replaces each text of the form ENC(...) or AES(...) with its decoded
 * or decrypted content, in place. The key is looked up at the first AES( value and handed along by
 * reference, so a tree without one needs no key at all.
 */
#include "src/config/decrypt.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "src/config/sources.h"
#include "src/util/aaes/aes.h"
#include "src/util/aaes/base64.h"

namespace kestrune::config {
namespace {
constexpr size_t kKeySize = 32;

// The content of "<prefix>...)" when `text` has that form, at least 4 characters long.
std::optional<std::string_view> wrapped(std::string_view text, std::string_view prefix) {
  if (text.size() < 4 || !text.starts_with(prefix) || !text.ends_with(")")) return std::nullopt;
  text.remove_prefix(prefix.size());
  text.remove_suffix(1);
  return text;
}

// The message gives the key's origin and length, not its content.
Result<std::string> checkedKey(std::string key, std::string_view origin) {
  if (key.size() != kKeySize) {
    return Unexpected(Errorf("the configuration key from %s must be %d bytes, not %d", origin, kKeySize, key.size()));
  }
  return key;
}

Result<void> decryptText(Tree& value, std::string& key) {
  // text and the views cut from it point into value's own string, so none may be read once value
  // is assigned.
  const std::string& text = value.get_ref<const std::string&>();
  if (auto encoded = wrapped(text, "ENC(")) {
    // Decoding stops quietly at the first bad group: what came before is the value.
    value = aaes::DecodeStdBase64(*encoded).bytes;
    return {};
  }
  auto sealed = wrapped(text, "AES(");
  if (!sealed) return {};
  // Empty means "not looked up yet"; checkedKey lets no empty key through, so the two cannot be
  // confused.
  if (key.empty()) {
    auto got = GetPKey();
    // A missing key wraps the same error as a failed decryption, so MustLoad exits with 2 for
    // both.
    if (!got) return Unexpected(Errorf("%w,%s", ErrDecryptPassword(), got.error()));
    key = std::move(*got);
  }
  auto plain = aaes::Decrypt(*sealed, key);
  if (!plain) return Unexpected(Errorf("%w,%s", ErrDecryptPassword(), plain.error()));
  value = std::move(*plain);
  return {};
}
}  // namespace

const Error& ErrDecryptPassword() {
  static const Error err = Error::New("解析密码错误");
  return err;
}

Result<std::string> GetPKey() {
  // The variable goes before the file, and an empty one counts as unset. One of the wrong length
  // is an error; the file is not tried then.
  if (const char* key = std::getenv(std::string(kConfigKeyVariable).c_str()); key && *key) {
    return checkedKey(key, kConfigKeyVariable);
  }
  const char* file = std::getenv(std::string(kConfigKeyFileVariable).c_str());
  if (file == nullptr || *file == '\0') {
    return Unexpected(Errorf("no configuration key: set %s or %s", kConfigKeyVariable, kConfigKeyFileVariable));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return Unexpected(Errorf("cannot read the configuration key file %s", file));
  std::ostringstream content;
  content << in.rdbuf();
  std::string key = content.str();
  // Removes one line end, "\n" before "\r" so that "\r\n" goes whole. A second line end stays and
  // fails the length check.
  if (key.ends_with("\n")) key.pop_back();
  if (key.ends_with("\r")) key.pop_back();
  return checkedKey(std::move(key), kConfigKeyFileVariable);
}

Result<void> decryptConfig(Tree& value, std::string& key) {
  if (value.is_string()) return decryptText(value, key);
  if (value.is_array() || value.is_object()) {
    // Iterating an object yields its values, so keys are left as they are. The first failure stops
    // the walk with earlier values already replaced.
    for (auto& item : value) {
      if (auto done = decryptConfig(item, key); !done) return done;
    }
  }
  return {};
}

Result<void> DecryptConfig(Tree& cfg) {
  std::string key;
  return decryptConfig(cfg, key);
}
}  // namespace kestrune::config
