// SPDX-License-Identifier: Apache-2.0
// Block-cipher decryption shared by the legacy and the PKCS#8 key formats.
#include <openssl/evp.h>

#include "auth/pemutil/internal.h"

namespace orvane::auth::pemutil {

Result<Secret> DecryptBlocks(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv,
                             std::span<const uint8_t> data, std::string_view what) {
  Secret plain;
  plain.resize(data.size() + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)));
  platform::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int out_len = 0;
  int final_len = 0;
  // Padding off: both formats check their own padding, each in its own way.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &out_len, data.data(),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + out_len, &final_len) != 1) {
    return platform::Fail(platform::OsslError(what));
  }
  plain.resize(static_cast<size_t>(out_len + final_len));
  return plain;
}

}  // namespace orvane::auth::pemutil
