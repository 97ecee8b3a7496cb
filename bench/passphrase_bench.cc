// SPDX-License-Identifier: Apache-2.0
// The passphrase derivation against a bare PBKDF2-HMAC-SHA256 of the same
// cost: the derivation's overhead (two SHA-256, the mapping, base64) must be
// negligible next to the 15000 iterations.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "auth/algo.h"

namespace {

const std::string kKey = "0123456789abcdefghijklmn";

void BM_GenPassphrase(benchmark::State& state) {
  for (auto _ : state) {
    auto p = orvane::auth::GenPassphrase(kKey);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_GenPassphrase)->Unit(benchmark::kMicrosecond);

void BM_BarePbkdf2(benchmark::State& state) {
  const std::string password(32, 'p');
  const std::string salt(32, 's');
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(password.data(), 32, reinterpret_cast<const unsigned char*>(salt.data()), 32,
                      15000, EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BarePbkdf2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
