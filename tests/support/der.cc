// SPDX-License-Identifier: Apache-2.0
#include "support/der.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace orvane::testing {

// Converts public keys to DER and DER to certificates with OpenSSL.
std::string SpkiDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer, so it is freed once the bytes are
  // copied.
  const int len = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(der);
  return out;
}

platform::X509Ptr ParseCertDer(std::span<const uint8_t> der) {
  // d2i_X509 advances the pointer it is given, hence the local variable.
  const unsigned char* p = der.data();
  return platform::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace orvane::testing
