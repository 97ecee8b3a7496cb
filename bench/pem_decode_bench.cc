// SPDX-License-Identifier: Apache-2.0
// Block decoding on hostile inputs that hold many broken candidates: the time
// per MiB must stay flat as the input grows (linear decoding).
#include <benchmark/benchmark.h>

#include <string>

#include "auth/pemutil/decode.h"

namespace {

using orvane::auth::pemutil::DecodePEMBlock;

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) {
    out += unit;
  }
  return out;
}

// (a) BEGIN lines that never end.
std::string BeginLines(size_t bytes) { return Repeat("-----BEGIN X-----\n", bytes); }

// (b) BEGIN lines each followed by headers, and no END line.
std::string BeginWithHeaders(size_t bytes) {
  return Repeat(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n",
      bytes);
}

// (c) One BEGIN line, then base64 with no END line.
std::string Base64NoEnd(size_t bytes) {
  return "-----BEGIN PRIVATE KEY-----\n" +
         Repeat("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\n", bytes);
}

// (d) BEGIN lines with colons in the label (each one also a header line of the
// candidate before it) and a shared END line whose body is broken at the end.
std::string SharedBrokenBody(size_t bytes) {
  return Repeat("-----BEGIN A:B-----\n", bytes / 2) + Repeat("QUJD\n", bytes / 2) + "!\n" +
         "-----END A:B-----\n";
}

template <std::string (*Make)(size_t)>
void BM_Decode(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const std::string input = Make(bytes);
  for (auto _ : state) {
    auto r = DecodePEMBlock(input);
    benchmark::DoNotOptimize(r);
    if (r.block) {
      state.SkipWithError("unexpected block");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}

BENCHMARK(BM_Decode<BeginLines>)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<BeginWithHeaders>)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<Base64NoEnd>)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<SharedBrokenBody>)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
