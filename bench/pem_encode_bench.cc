// SPDX-License-Identifier: Apache-2.0
// Cost of saving an encrypted private key next to its floor: one bare
// 10000-iteration PBKDF2-HMAC-SHA256, which every encrypted save must pay.
// The save also pays the encoding, AES-CBC, two fsyncs and a rename.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "auth/cert.h"
#include "auth/pemutil/encode.h"
#include "platform/fs.h"

namespace {

using orvane::platform::PKey;
using orvane::platform::Secret;

EVP_PKEY* rsa2048() {
  static PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  return key.get();
}

const Secret& passphrase() {
  static const Secret pass("Ab+/Cd9zQ1w2e3r4t5y6u7i8o9p0aSdFgHjKlZxCvBn");
  return pass;
}

void BM_Pbkdf2Sha256_10000(benchmark::State& state) {
  const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char out[32];
  const Secret& pass = passphrase();
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass.data()), int(pass.size()), salt,
                          sizeof salt, 10000, EVP_sha256(), sizeof out, out) != 1) {
      state.SkipWithError("PBKDF2 failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2Sha256_10000)->Unit(benchmark::kMicrosecond);

// Conversion alone: PKCS#8 encoding, PBKDF2, AES-256-CBC, DER; no file.
void BM_ConvertToPkcs8Encrypted(benchmark::State& state) {
  EVP_PKEY* key = rsa2048();
  for (auto _ : state) {
    auto file = orvane::auth::pemutil::NewPkiFile(key, passphrase(), "PRIVATE KEY");
    if (!file || !file->convertToPKCS8()) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(file->bytes);
  }
}
BENCHMARK(BM_ConvertToPkcs8Encrypted)->Unit(benchmark::kMicrosecond);

// The whole save, including the atomic write (fsync of file and directory).
void BM_SavePrivateKeyPEMEncrypted(benchmark::State& state) {
  std::string tmpl = orvane::platform::TempDir() + "/pem-encode-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = tmpl + "/key.pem";
  EVP_PKEY* key = rsa2048();
  for (auto _ : state) {
    if (!orvane::auth::SavePrivateKeyPEM(path, key, passphrase())) {
      state.SkipWithError("save failed");
      break;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_SavePrivateKeyPEMEncrypted)->Unit(benchmark::kMicrosecond);

// The same save without a passphrase: what the file write alone costs.
void BM_SavePrivateKeyPEMPlain(benchmark::State& state) {
  std::string tmpl = orvane::platform::TempDir() + "/pem-encode-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = tmpl + "/key.pem";
  EVP_PKEY* key = rsa2048();
  for (auto _ : state) {
    if (!orvane::auth::SavePrivateKeyPEM(path, key, Secret())) {
      state.SkipWithError("save failed");
      break;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_SavePrivateKeyPEMPlain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
