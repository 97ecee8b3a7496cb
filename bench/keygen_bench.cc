// SPDX-License-Identifier: Apache-2.0
// New-key mode against libcrypto alone: GenerateRSAKey(2048) plus the
// encrypted save, next to bare RSA generation, so the difference is the save
// (a 10000-iteration PBKDF2, AES-256-CBC of a small body, one atomic write).
// The save is measured on its own too, with the bare PBKDF2 and a plain save
// to split it. RSA generation time varies a lot from key to key (prime
// search), hence repetitions and medians.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "auth/algo.h"
#include "engine/engine.h"
#include "run/key.h"

namespace {

using orvane::platform::Secret;
using orvane::run::GenerateRSAKey;
using orvane::run::SavePrivateKey;

// The in-process engine every step here goes through.
const orvane::engine::Engine& InProcess() {
  static const auto kEngine = orvane::engine::NewLibcryptoEngine();
  return *kEngine;
}

const Secret& Passphrase() {
  static const Secret kPassphrase = orvane::auth::GenPassphrase("0123456789abcdefghijklmn");
  return kPassphrase;
}

// A fresh directory for the key file (removed at exit with its one file).
const std::string& KeyPath() {
  static const std::string kPath = [] {
    std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/keygenXXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
      abort();
    }
    std::string path = dir + "/key.pem";
    atexit([] {
      unlink(KeyPath().c_str());
      rmdir(KeyPath().substr(0, KeyPath().rfind('/')).c_str());
    });
    return path;
  }();
  return kPath;
}

void BM_GenerateRSAKeyAndSave(benchmark::State& state) {
  for (auto _ : state) {
    auto key = GenerateRSAKey(2048, InProcess());
    if (!key || !SavePrivateKey(KeyPath(), key->get(), Passphrase(), InProcess())) {
      state.SkipWithError("generate or save failed");
      return;
    }
  }
}

void BM_BareRsa2048(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) {
      state.SkipWithError("EVP_RSA_gen failed");
      return;
    }
    EVP_PKEY_free(key);
  }
}

void BM_SavePrivateKeyEncrypted(benchmark::State& state) {
  auto key = GenerateRSAKey(2048, InProcess());
  for (auto _ : state) {
    if (!SavePrivateKey(KeyPath(), key->get(), Passphrase(), InProcess())) {
      state.SkipWithError("save failed");
      return;
    }
  }
}

void BM_SavePrivateKeyPlain(benchmark::State& state) {
  auto key = GenerateRSAKey(2048, InProcess());
  const Secret none;
  for (auto _ : state) {
    if (!SavePrivateKey(KeyPath(), key->get(), none, InProcess())) {
      state.SkipWithError("save failed");
      return;
    }
  }
}

void BM_BarePbkdf2Sha256x10000(benchmark::State& state) {
  const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(Passphrase().data()),
                      static_cast<int>(Passphrase().size()), salt, sizeof salt, 10000, EVP_sha256(),
                      sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_GenerateRSAKeyAndSave)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_BareRsa2048)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_SavePrivateKeyEncrypted)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5);
BENCHMARK(BM_SavePrivateKeyPlain)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_BarePbkdf2Sha256x10000)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
