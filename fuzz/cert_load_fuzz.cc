// SPDX-License-Identifier: Apache-2.0
// Certificate loading from PEM bytes.
#include <openssl/x509.h>

#include "auth/cert.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cert = orvane::auth::LoadCertPem(
      orvane::auth::pemutil::PemBytes{orvane::fuzzing::AsText(data, size)});
  if (cert) {
    FUZZ_CHECK(i2d_X509(cert->get(), nullptr) > 0);
  } else {
    FUZZ_CHECK(!cert.error().Text().empty());
  }
  return 0;
}
