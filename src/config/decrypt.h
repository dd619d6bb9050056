// Obfuscated configuration values: "ENC(<base64>)" and "AES(<base64 of
// AES-256-CBC>)" texts are turned back into plain text, in lists and sections
// too. The AES key comes from the deployment, never from the configuration.
#pragma once

#include <string>

#include "src/base/error.h"
#include "src/config/tree.h"

namespace kestrune::config {

// Every failed "AES(" value is reported as an error that Is() this one; its
// text reads "解析密码错误,<the failure's text>".
const Error& ErrDecryptPassword();

// The 32-byte key for "AES(" values: $KESTRUNE_CONFIG_KEY, else the content of
// the file named by $KESTRUNE_CONFIG_KEY_FILE (one trailing line end ignored).
// Fails when neither is set or the key is not exactly 32 bytes; the error
// never contains the key.
[[nodiscard]] Result<std::string> GetPKey();

// Replaces the obfuscated texts of every top-level value of `cfg` in place.
[[nodiscard]] Result<void> DecryptConfig(Tree& cfg);

// Replaces the obfuscated texts within `value` in place. `key` is fetched
// with GetPKey on the first "AES(" value and kept for the rest of the walk.
[[nodiscard]] Result<void> decryptConfig(Tree& value, std::string& key);
}  // namespace kestrune::config
