/*
 * Turns plain text into base64 of AES-CBC cipher text and back. Decrypt decodes, runs the cipher
 * and strips the padding; Encrypt does the reverse in the opposite order. Both share one helper
 * that takes whole blocks only, so the padding is added and removed here, and the first step that
 * fails ends the call with its own error.
 */
#include "src/util/aaes/aes.h"

#include <openssl/evp.h>

#include <memory>

#include "src/base/response_error.h"
#include "src/util/aaes/base64.h"

namespace kestrune::aaes {
namespace {
constexpr size_t kBlockSize = 16;

const EVP_CIPHER* cbcCipher(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// Runs the cipher over whole blocks with OpenSSL's own padding switched off.
Result<std::string> runCBC(std::string_view input, std::string_view key, bool encrypt) {
  const EVP_CIPHER* cipher = cbcCipher(key.size());
  if (cipher == nullptr) return Unexpected(Errorf("crypto/aes: invalid key size %d", key.size()));
  if (input.size() % kBlockSize != 0) return Unexpected(Error::New("crypto/cipher: input not full blocks"));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // EVP_CipherUpdate may need up to one block more than its input, hence the extra room; the
  // resize below cuts it off. Empty input passes as zero blocks and gives an empty result.
  std::string out(input.size() + kBlockSize, '\0');
  int n = 0, tail = 0;
  bool ok =
      ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, k, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  if (!ok) return Unexpected(Error::New("crypto/aes: cipher failed"));
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Error paddingError() { return base::New400Response(100050041, "加密字符串错误！"); }
}  // namespace

Result<std::string> pkcs7UnPadding(std::string data) {
  if (data.empty()) return Unexpected(paddingError());
  const size_t unpadding = static_cast<uint8_t>(data.back());
  // A count equal to the length is valid: sixteen bytes of value 16 are the padded empty text.
  if (unpadding > data.size()) return Unexpected(paddingError());
  data.resize(data.size() - unpadding);
  return data;
}

Result<std::string> Decrypt(std::string_view data, std::string_view key) {
  auto decoded = DecodeStdBase64(data);
  if (!decoded.ok) return Unexpected(Error::New("illegal base64 data"));
  auto plain = runCBC(decoded.bytes, key, false);
  if (!plain) return Unexpected(plain.error());
  return pkcs7UnPadding(std::move(*plain));
}

Result<std::string> Encrypt(std::string_view plain, std::string_view key) {
  std::string padded(plain);
  // The pad is 1 to 16, never 0: 10 bytes get 6 more, and 16 bytes get a whole block, so the last
  // byte is always a count.
  const size_t pad = kBlockSize - plain.size() % kBlockSize;
  padded.append(pad, static_cast<char>(pad));
  auto cipher = runCBC(padded, key, true);
  if (!cipher) return Unexpected(cipher.error());
  return EncodeStdBase64(*cipher);
}
}  // namespace kestrune::aaes
