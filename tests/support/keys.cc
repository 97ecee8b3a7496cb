// SPDX-License-Identifier: Apache-2.0
#include "support/keys.h"

#include <openssl/x509.h>

#include <cstddef>

#include "auth/algo.h"
#include "auth/cert.h"

namespace orvane::testing {

// Gives tests ready-made keys and checks a key file against a certificate file. Each shared key is
// generated on the first call and kept in a function-local static, so later calls return the same
// pointer and callers must not free it.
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

bool KeyMatchesCert(const std::string& key, const std::string& cert) {
  const platform::Secret pass = auth::GenPassphrase(kTestEncKeyRaw);
  auto k = auth::LoadKeyPem(auth::FilePath{key}, pass);
  auto c = auth::LoadCertPem(auth::FilePath{cert});
  // A file that fails to load counts as no match.
  return k && c && X509_check_private_key(c->get(), k->get()) == 1;
}

}  // namespace orvane::testing
