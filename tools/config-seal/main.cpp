// config-seal: turns a secret read from standard input into the "AES(...)"
// form the configuration loader accepts, with the deployment key taken from
// KESTRUNE_CONFIG_KEY or KESTRUNE_CONFIG_KEY_FILE (exactly 32 bytes).
//   printf '%s' "$REDIS_PASSWORD" | config-seal
// One trailing line end of the input is dropped. The key is never printed.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "src/config/decrypt.h"
#include "src/util/aaes/aes.h"

int main() {
  using namespace kestrune;
  auto key = config::GetPKey();
  if (!key) {
    std::fprintf(stderr, "config-seal: %s\n", key.error().Text().c_str());
    return 2;
  }
  std::string plain((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (plain.ends_with("\n")) plain.pop_back();
  auto sealed = aaes::Encrypt(plain, *key);
  if (!sealed) {
    std::fprintf(stderr, "config-seal: %s\n", sealed.error().Text().c_str());
    return 1;
  }
  std::printf("AES(%s)\n", sealed->c_str());
  return 0;
}
