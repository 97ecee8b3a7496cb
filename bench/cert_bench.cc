// SPDX-License-Identifier: Apache-2.0
// Cost of issuing one certificate in-process, by signing key kind.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>

#include "run/cert_template.h"
#include "x509/builder.h"

namespace orvane::run {
using config::Config;
using x509::CreateCertificate;

namespace {

platform::PKey Keygen(int kind) {
  switch (kind) {
    case 0:
      return platform::PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    case 1:
      return platform::PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    default:
      return platform::PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
}

Config BenchConfig() {
  Config c;
  c.Expiry = 8760;
  c.Subject.CommonName = "node1.example.com";
  c.Subject.Organization = "Ops";
  c.SubjectAltNames = {"node1.example.com", "node1", "10.0.0.5", "::1"};
  return c;
}

void BM_NewCertificateTemplate(benchmark::State& state) {
  const Config c = BenchConfig();
  for (auto _ : state) {
    auto t = NewCertificateTemplate(c, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NewCertificateTemplate);

// Arg: 0 RSA-2048, 1 ECDSA P-256, 2 Ed25519 (self-signed).
void BM_CreateCertificate(benchmark::State& state) {
  platform::PKey key = Keygen(static_cast<int>(state.range(0)));
  auto t = NewCertificateTemplate(BenchConfig(), std::chrono::system_clock::now());
  if (!key || !t) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto der = CreateCertificate(*t, nullptr, key.get(), key.get());
    benchmark::DoNotOptimize(der);
  }
}
BENCHMARK(BM_CreateCertificate)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace orvane::run

BENCHMARK_MAIN();
