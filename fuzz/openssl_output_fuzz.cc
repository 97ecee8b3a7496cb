// SPDX-License-Identifier: Apache-2.0
// The checks that stand between the openssl program's output and our files:
// arbitrary bytes as a digest, a generated key, a PKCS#8 conversion and a
// certificate. Whatever passes a check must really be what it claims to be.
// The first byte picks the check; the rest is the program's output.
#include <openssl/x509.h>

#include "auth/cert.h"
#include "engine/opensslutil/output_check.h"
#include "fuzz_util.h"

using namespace orvane;
using namespace orvane::engine::opensslutil;

namespace {

// The key the runs were given (RSA 512, made by openssl genpkey).
constexpr char kKeyPem[] = R"(-----BEGIN PRIVATE KEY-----
MIIBVAIBADANBgkqhkiG9w0BAQEFAASCAT4wggE6AgEAAkEA2dPBUmeCiaYYM4mE
4Hy0E1o8FuaVBrLRRtZWn97I33ltW3yUffDCgmRNqEDgRJvV7q6+whLNqse8t6Ru
MXG9bwIDAQABAkAuch5oibWl0AqdApeYnj5vWfAyGdxw3zQMXKt/zysZqw/J5ER5
lW1bu4n4/nYB7+vPZuFmAEiQvprAgzj9pWaRAiEA9BwwZcblFgTwqN6jR0us7xqf
Hj9x26W/Mxh83YnFGF0CIQDkb9gHVI98QFIWXDPDr81YNAs3MTi7ezX60TRcgEeg
OwIgUvNZRtyFcCwRk3DETy/Z/g4vz9mDWT5DcJt7otR0E0kCIQDVyW5t/c+DQ1cP
oh635xHQmHRepOwpWbg9EgllAJEH/QIgEw0DekmOyKrBm4nBj3ZlS5B2QcD2rqOb
LjvNg0lVMtw=
-----END PRIVATE KEY-----
)";

const platform::PKey& Key() {
  static const platform::PKey key = [] {
    auto k = auth::LoadKeyPem(auth::PemBytes{kKeyPem}, platform::Secret());
    if (!k) {
      fuzzing::Violated("fixture key does not load");
    }
    return std::move(*k);
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view out = fuzzing::AsText(data + 1, size - 1);
  const platform::Secret passphrase(std::string_view("pw"));
  const platform::Secret none;
  switch (data[0] % 5) {
    case 0:
      FUZZ_CHECK(CheckDigest(out).has_value() == (out.size() == 32));
      break;
    case 1:
      if (auto key = CheckGeneratedKey(out, 512)) {
        FUZZ_CHECK(EVP_PKEY_get_base_id(key->get()) == EVP_PKEY_RSA);
        FUZZ_CHECK(EVP_PKEY_get_bits(key->get()) == 512);
      }
      break;
    case 2:
    case 3: {
      const platform::Secret& pw = data[0] % 5 == 2 ? passphrase : none;
      if (CheckPkcs8(out, pw, Key().get())) {
        auto again = auth::LoadKeyPem(auth::PemBytes{out}, pw);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(EVP_PKEY_eq(again->get(), Key().get()) == 1);
      }
      break;
    }
    case 4:
      if (auto der = CheckCertificate(out, Key().get(), "failed")) {
        FUZZ_CHECK(der->size() == out.size());
        const unsigned char* p = der->data();
        platform::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
        FUZZ_CHECK(cert && EVP_PKEY_eq(X509_get0_pubkey(cert.get()), Key().get()) == 1);
      }
      break;
  }
  return 0;
}
