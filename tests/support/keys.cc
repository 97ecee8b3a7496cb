// SPDX-License-Identifier: Apache-2.0
#include "support/keys.h"

#include <cstddef>

namespace orvane::testing {

EVP_PKEY* SharedRsaKey() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  return key;
}

EVP_PKEY* SharedEcKey() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return key;
}

EVP_PKEY* SharedEd25519Key() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  return key;
}

EVP_PKEY* SharedOtherRsaKey() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  return key;
}

}  // namespace orvane::testing
