// SPDX-License-Identifier: Apache-2.0
// Costs of the logger's hot paths: a verbosity check that is off, and one INFO
// line with a short message written to a sink that discards it.

#include <benchmark/benchmark.h>

#include "log/internal.h"
#include "log/log.h"
#include "platform/flags.h"

namespace {

using namespace orvane;

void BM_VOff(benchmark::State& state) {
  log::SetVGlobal(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(static_cast<bool>(log::V(1)));
  }
}
BENCHMARK(BM_VOff);

void BM_VOffWithVModule(benchmark::State& state) {
  log::SetVGlobal(0);
  (void)log::SetVModule("other=2");
  for (auto _ : state) {
    benchmark::DoNotOptimize(static_cast<bool>(log::V(1)));
  }
  (void)log::SetVModule("");
}
BENCHMARK(BM_VOffWithVModule);

void BM_InfoShortLine(benchmark::State& state) {
  platform::CommandLine().SetParsedForTest(true);
  log::internal::SetOutputForTest([](std::string_view s) { benchmark::DoNotOptimize(s.data()); });
  for (auto _ : state) {
    log::Info("key written to ", "/tmp/x.pem");
  }
  log::internal::SetOutputForTest(nullptr);
}
BENCHMARK(BM_InfoShortLine);

void BM_InfofShortLine(benchmark::State& state) {
  platform::CommandLine().SetParsedForTest(true);
  log::internal::SetOutputForTest([](std::string_view s) { benchmark::DoNotOptimize(s.data()); });
  int bits = 2048;
  for (auto _ : state) {
    log::Infof("Generating %d bit RSA key", bits);
  }
  log::internal::SetOutputForTest(nullptr);
}
BENCHMARK(BM_InfofShortLine);

}  // namespace

BENCHMARK_MAIN();
