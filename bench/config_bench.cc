// SPDX-License-Identifier: Apache-2.0
// Configuration decoding cost: large `san` lists (time per MB should stay flat
// from 1 MB to 3 MB, about 91,000 entries, near the 100,000 the decoder
// accepts), and how quickly an over-long list and hostile nesting and alias
// documents are refused.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.h"

namespace {

using orvane::config::Config;
using orvane::config::DecodeConfig;

// A configuration of about `megabytes` MB, nearly all of it `san` entries.
std::string sanDocument(size_t megabytes) {
  std::string doc = "key: /srv/key.pem\ncert: /srv/cert.pem\nkeysize: 2048\nsan:\n";
  const size_t target = megabytes << 20;
  doc.reserve(target + 64);
  for (size_t i = 0; doc.size() < target; ++i) {
    doc += "  - host-" + std::to_string(i) + ".service.example.com\n";
  }
  return doc;
}

void BM_DecodeSan(benchmark::State& state) {
  const std::string doc = sanDocument(static_cast<size_t>(state.range(0)));
  size_t entries = 0;
  for (auto _ : state) {
    Config c;
    auto r = DecodeConfig(doc, c);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    entries = c.SubjectAltNames.size();
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["MB"] = static_cast<double>(doc.size()) / (1 << 20);
}
BENCHMARK(BM_DecodeSan)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// Refusal of a `san` list past the decoder's limit (50 MB, about 1.4 million
// entries).
void BM_RejectLongSan(benchmark::State& state) {
  const std::string doc = sanDocument(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Config c;
    auto r = DecodeConfig(doc, c);
    if (r) {
      state.SkipWithError("over-long san list was accepted");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RejectLongSan)->Arg(50)->Unit(benchmark::kMillisecond);

// Refusal of a document that opens `depth` flow sequences and never closes them.
void BM_RejectDeepFlow(benchmark::State& state) {
  const std::string doc = "san: " + std::string(static_cast<size_t>(state.range(0)), '[');
  for (auto _ : state) {
    Config c;
    auto r = DecodeConfig(doc, c);
    if (r) {
      state.SkipWithError("deep document was accepted");
      return;
    }
  }
}
BENCHMARK(BM_RejectDeepFlow)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Refusal of block nesting (each level one more indented "- ").
void BM_RejectDeepBlock(benchmark::State& state) {
  std::string doc = "san:\n";
  for (int64_t i = 0; i < state.range(0); ++i) {
    doc += std::string(static_cast<size_t>(i) * 2, ' ') + "- \n";
  }
  for (auto _ : state) {
    Config c;
    auto r = DecodeConfig(doc, c);
    if (r) {
      state.SkipWithError("deep document was accepted");
      return;
    }
  }
}
BENCHMARK(BM_RejectDeepBlock)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A 100k-entry list named by `san` 100k times: checked once, decoded once.
void BM_SanAliasRepeated(benchmark::State& state) {
  std::string doc = "big: &big [";
  for (int i = 0; i < 100000; ++i) {
    doc += "n" + std::to_string(i) + ",";
  }
  doc += "]\n";
  for (int i = 0; i < 100000; ++i) {
    doc += "san: *big\n";
  }
  for (auto _ : state) {
    Config c;
    auto r = DecodeConfig(doc, c);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SanAliasRepeated)->Unit(benchmark::kMillisecond);

// Merge keys doubling at every level: refused once the walking budget is spent.
void BM_RejectExponentialMerge(benchmark::State& state) {
  std::string doc = "m0: &m0 {CN: a, O: b}\n";
  for (int i = 1; i < 60; ++i) {
    const std::string prev = "*m" + std::to_string(i - 1);
    doc += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [" + prev + ", " + prev +
           "]}\n";
  }
  doc += "subject: {<<: *m59}\n";
  for (auto _ : state) {
    Config c;
    auto r = DecodeConfig(doc, c);
    if (r) {
      state.SkipWithError("exponential merge was accepted");
      return;
    }
  }
}
BENCHMARK(BM_RejectExponentialMerge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
