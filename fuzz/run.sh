#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) in build-fuzz and runs
# each one. Usage: fuzz/run.sh [fuzz|ci] [target...]
#   fuzz: each target for FUZZ_SECONDS (default 60) from the committed corpus;
#         new inputs go to build-fuzz/corpus/<target>, findings to
#         build-fuzz/artifacts/.
#   ci:   replays the committed corpus (regression seeds included), then fuzzes
#         each target for FUZZ_SECONDS (default 10; make fuzz-ci uses 8).
# Any crash, leak, out-of-memory or input slower than 2 s fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-fuzz}"
shift || true
root="$PWD"
build="$root/build-fuzz"
cxx="${FUZZ_CXX:-clang++-16}"
cc="${FUZZ_CC:-clang-16}"
jobs="${JOBS:-$(nproc)}"

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

dict_for() {
  case "$1" in
    pem_block|key_load|key_encrypted|cert_load|openssl_output) echo pem ;;
    config) echo config ;;
    enckey_base64) echo base64 ;;
    *) echo "$1" ;;
  esac
}

if [ "$mode" = ci ]; then
  seconds="${FUZZ_SECONDS:-10}"
else
  seconds="${FUZZ_SECONDS:-60}"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in fuzz/*_fuzz.cc; do
    n="$(basename "$t" .cc)"
    targets+=("${n%_fuzz}")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
sym="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer-14 || true)"
[ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH="$sym"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
common=(-timeout=2 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=16384 -print_final_stats=1)
mkdir -p "$build/artifacts" "$build/logs"
failed=0
for t in "${targets[@]}"; do
  bin="$build/${t}_fuzz"
  seeds="fuzz/corpus/$t"
  dict="fuzz/dict/$(dict_for "$t").dict"
  dict_opt=()
  [ -f "$dict" ] && dict_opt=(-dict="$dict")
  log="$build/logs/$t.log"
  if [ "$mode" = ci ]; then
    # Every committed input, regression seeds included, must pass.
    if ! "$bin" "${common[@]}" -runs=0 "$seeds" >"$log.replay" 2>&1; then
      echo "fuzz $t: replay of $seeds FAILED (see $log.replay)" >&2
      tail -30 "$log.replay" >&2
      failed=1
      continue
    fi
  fi
  work="$build/corpus/$t"
  mkdir -p "$work"
  if "$bin" "${common[@]}" "${dict_opt[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$build/artifacts/$t-" "$work" "$seeds" >"$log" 2>&1; then
    execs="$(grep -a -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    echo "fuzz $t: ok, ${execs:-?} executions in ${seconds}s"
  else
    echo "fuzz $t: FAILED (see $log; inputs in $build/artifacts/)" >&2
    grep -a -E 'ERROR|SUMMARY|property violated|timeout|leak' "$log" | head -10 >&2 || true
    failed=1
  fi
done
exit "$failed"
