// Preliminary key parser built on libcrypto's decoders; replaced by the full
// PKCS#1 / SEC 1 / PKCS#8 (PBES2) reader.
#include <openssl/ec.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "auth/pemutil/internal.h"

namespace orvane::auth::pemutil {

Result<platform::PKey> parseKeyFromBytes(std::span<const uint8_t> der, const Secret& passphrase,
                                         std::string_view label) {
  const unsigned char* p = der.data();
  const long len = static_cast<long>(der.size());
  platform::PKey key;
  if (label == "EC PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  } else if (label == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  } else if (passphrase.empty()) {
    platform::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (info) {
      key.reset(EVP_PKCS82PKEY(info.get()));
    }
  } else {
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, len);
    if (sig != nullptr) {
      platform::Pkcs8Info info(PKCS8_decrypt(sig, reinterpret_cast<const char*>(passphrase.data()),
                                             static_cast<int>(passphrase.size())));
      X509_SIG_free(sig);
      if (info) {
        key.reset(EVP_PKCS82PKEY(info.get()));
      }
    }
  }
  if (!key) {
    platform::Error cause = platform::OsslError("cannot parse key");
    const platform::Sentinel& outer =
        label == "PRIVATE KEY" && !passphrase.empty() ? ErrDecryptBlock : ErrParseKey;
    return platform::Fail(platform::Wrap(outer, platform::Wrap(labelError(label), cause)));
  }
  return key;
}

}  // namespace orvane::auth::pemutil
