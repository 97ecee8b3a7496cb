#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Line coverage of src/ per fuzz target, from the committed corpus only.
# Usage: fuzz/coverage.sh [target...]
# Builds the targets with source-based coverage (clang 16, libFuzzer, no
# sanitizers) in build-fuzz-cov, replays fuzz/corpus/<target> through each
# (-runs=0), merges the profile and prints, per target, the line coverage of
# the src/ files it reaches and of the whole library. Full llvm-cov reports go
# to build-fuzz-cov/report/<target>.txt.
# With FUZZ_MEASURE_SECONDS=N (N > 0) each target is then fuzzed for N seconds,
# one at a time, from a scratch copy of its corpus, and the executed inputs and
# CPU seconds (user+system) are printed, with the coverage reached by then.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build-fuzz-cov"
cxx="${FUZZ_CXX:-clang++-16}"
cc="${FUZZ_CC:-clang-16}"
jobs="${JOBS:-$(nproc)}"
measure="${FUZZ_MEASURE_SECONDS:-0}"

tool() {
  local t
  for t in "$1-16" "$1-14"; do
    if command -v "$t" >/dev/null; then
      command -v "$t"
      return
    fi
  done
  echo "coverage: $1-16 (or -14) not found; install llvm-16" >&2
  exit 1
}
profdata="$(tool llvm-profdata)"
llvm_cov="$(tool llvm-cov)"

# The archive holds the mapping of each inline function once per object that
# uses it; llvm-cov warns about the copies whose hash differs from the one the
# profile recorded (all outside the reached src/ lines). Only that warning is
# dropped.
cov() {
  local err
  err="$(mktemp)"
  if ! "$llvm_cov" "$@" 2>"$err"; then
    cat "$err" >&2
    rm -f "$err"
    return 1
  fi
  grep -v 'functions have mismatched data' "$err" >&2 || true
  rm -f "$err"
}

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DORVANE_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
# The library archive carries the coverage mapping of every src/ file linked
# into the fuzz build, so "of the library" has one denominator for all targets.
lib="$build/liborvane_pki_fuzzlib.a"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in fuzz/*_fuzz.cc; do
    n="$(basename "$t" .cc)"
    targets+=("${n%_fuzz}")
  done
fi

dict_for() {
  case "$1" in
    pem_block|key_load|key_encrypted|cert_load) echo pem ;;
    config) echo config ;;
    enckey_base64) echo base64 ;;
    *) echo "$1" ;;
  esac
}

# Only our sources: no system or third-party headers, no tests, no fuzz drivers.
ignore='^/usr/|/tests/|/fuzz/|/build[^/]*/'

# summarize PROFDATA: "reached-covered/reached-lines (pct) over N files | all-covered/all-lines (pct)"
summarize() {
  cov export -summary-only -format=text -ignore-filename-regex="$ignore" \
    -instr-profile="$1" "$lib" | python3 -c '
import json, sys
files = json.load(sys.stdin)["data"][0]["files"]
rc = rn = ac = an = reached = 0
for f in files:
    lines = f["summary"]["lines"]
    ac += lines["covered"]; an += lines["count"]
    if lines["covered"] > 0:
        reached += 1; rc += lines["covered"]; rn += lines["count"]
pct = lambda c, n: 100.0 * c / n if n else 0.0
print(f"{rc}/{rn} ({pct(rc, rn):.1f}%) in {reached}/{len(files)} files | "
      f"{ac}/{an} ({pct(ac, an):.1f}%)")
'
}

rm -rf "$build/prof" "$build/report"
mkdir -p "$build/prof" "$build/report"
printf '%-14s | %-40s | %s\n' target "lines of the src/ files reached" "lines of src/ (library)"
failed=0
for t in "${targets[@]}"; do
  bin="$build/${t}_fuzz"
  rm -f "$build/prof/$t".*
  if ! LLVM_PROFILE_FILE="$build/prof/$t.%p.profraw" "$bin" -runs=0 "fuzz/corpus/$t" \
      >"$build/prof/$t.log" 2>&1; then
    echo "coverage $t: corpus replay FAILED (see $build/prof/$t.log)" >&2
    failed=1
    continue
  fi
  "$profdata" merge -sparse -o "$build/prof/$t.profdata" "$build/prof/$t".*.profraw
  cov report -ignore-filename-regex="$ignore" -instr-profile="$build/prof/$t.profdata" \
    "$lib" >"$build/report/$t.txt"
  s="$(summarize "$build/prof/$t.profdata")"
  printf '%-14s | %-40s | %s\n' "$t" "${s%% | *}" "${s##* | }"
done

# All targets together.
if ls "$build/prof"/*.profraw >/dev/null 2>&1; then
  "$profdata" merge -sparse -o "$build/prof/all.profdata" "$build/prof"/*.profraw
  cov report -ignore-filename-regex="$ignore" -instr-profile="$build/prof/all.profdata" \
    "$lib" >"$build/report/all.txt"
  s="$(summarize "$build/prof/all.profdata")"
  printf '%-14s | %-40s | %s\n' "(all)" "${s%% | *}" "${s##* | }"
fi

if [ "$measure" -gt 0 ]; then
  echo
  printf '%-14s | %12s | %8s | %s\n' target "execs/${measure}s" "CPU s" "lines of src/ after fuzzing"
  mkdir -p "$build/measure"
  for t in "${targets[@]}"; do
    bin="$build/${t}_fuzz"
    work="$build/measure/$t"
    rm -rf "$work" "$build/measure/$t".*
    mkdir -p "$work"
    cp "fuzz/corpus/$t"/* "$work"/
    dict="fuzz/dict/$(dict_for "$t").dict"
    dict_opt=()
    [ -f "$dict" ] && dict_opt=(-dict="$dict")
    log="$build/measure/$t.log"
    if ! LLVM_PROFILE_FILE="$build/measure/$t.%p.profraw" /usr/bin/time -o "$log.cpu" -f '%U+%S' \
        "$bin" -timeout=2 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 \
        "${dict_opt[@]}" -max_total_time="$measure" \
        -artifact_prefix="$build/measure/$t-" "$work" >"$log" 2>&1; then
      echo "measure $t: FAILED (see $log)" >&2
      failed=1
      continue
    fi
    execs="$(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    cpu="$(tail -1 "$log.cpu")"
    cpu="$(python3 -c "print(f'{$cpu:.1f}')")"
    "$profdata" merge -sparse -o "$build/measure/$t.profdata" "$build/measure/$t".*.profraw
    s="$(summarize "$build/measure/$t.profdata")"
    printf '%-14s | %12s | %8s | %s\n' "$t" "${execs:-?}" "$cpu" "${s##* | }"
  done
fi
exit "$failed"
