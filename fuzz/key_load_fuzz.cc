// SPDX-License-Identifier: Apache-2.0
// Key loading from PEM bytes and from DER bodies under every private-key
// label, with an empty and a non-empty passphrase. A key that loads must
// re-encode as PKCS#8 and reload to the same public key.
#include <openssl/evp.h>

#include "auth/cert.h"
#include "auth/pemutil/encode.h"
#include "auth/pemutil/internal.h"
#include "fuzz_util.h"

using namespace orvane::auth;
using orvane::platform::PKey;
using orvane::platform::Secret;

namespace {

void checkReencodes(const PKey& key, const Secret& pass) {
  auto file = pemutil::NewPkiFile(key.get(), pass, "PRIVATE KEY");
  FUZZ_CHECK(file.has_value());
  if (!file->convertToPKCS8()) {
    // Only key kinds we never load can fail here.
    orvane::fuzzing::Violated("a loaded key did not convert to PKCS#8");
  }
  auto reloaded = pemutil::parseKeyFromBytes(file->bytes->bytes(), pass, file->type);
  FUZZ_CHECK(reloaded.has_value());
  FUZZ_CHECK(EVP_PKEY_eq(key.get(), reloaded->get()) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Secret kPasses[] = {Secret(), Secret(std::string_view("asdf"))};
  std::string_view in = orvane::fuzzing::AsText(data, size);
  for (const Secret& pass : kPasses) {
    if (auto key = LoadKeyPem(pemutil::PemBytes{in}, pass)) {
      checkReencodes(*key, pass);
    }
  }
  // The input as a DER body: the first byte picks the label and passphrase.
  if (size > 0) {
    std::string_view label = pemutil::privateKeyTypes[data[0] % 4];
    const Secret& pass = kPasses[(data[0] >> 2) & 1];
    std::span<const uint8_t> der(data + 1, size - 1);
    if (auto key = pemutil::parseKeyFromBytes(der, pass, label)) {
      checkReencodes(*key, pass);
    }
    (void)pemutil::isKeyParseable(der);
  }
  return 0;
}
