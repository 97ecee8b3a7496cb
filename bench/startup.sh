#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Start-up: `orvane-pki -version` (dynamic and, when built, static) as a whole
# process, side by side with /bin/true and with the start-up floor of each
# tool (build/bench/startup_floor and startup_floor_static: an empty program
# linked as the tool is, its libraries loaded, relocated and initialised).
#
# Every pair runs all the variants once, in an order that rotates; each
# sample is a batch of REPEAT runs (the CPU clock ticks in milliseconds, a
# run takes about one). Figures are medians (min-max) of per-pair ratios of
# wall time and of CPU time. The limit is on what the tool adds to its floor
# (CPU, 1.4 for each tool, which adds 0.1-0.25 today): the script exits 1
# when a median is over it.
# Against /bin/true the goal of 1.5 is printed, met or missed, for
# information: the dynamic tool's floor alone is about 3 (the loader mapping
# and relocating libcrypto and libstdc++), the static one's about 1.5.
#
#   bash bench/startup.sh      PAIRS=30, REPEAT=20 by default; ORVANE_PKI,
#                              ORVANE_PKI_STATIC: the tools
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_init startup
static=${ORVANE_PKI_STATIC:-$root/build/orvane-pki-static}
pairs=${PAIRS:-30}
repeat=${REPEAT:-20}
limit=1.4
goal=1.5
declare -A bin=([dynamic]=$tool [static]=$static [true]=/bin/true
  [floor]=$root/build/bench/startup_floor [floor_static]=$root/build/bench/startup_floor_static)
bench_need "${bin[floor]}"
variants=(dynamic floor true)
if [ -x "$static" ] && [ -x "${bin[floor_static]}" ]; then
  variants+=(static floor_static)
else
  echo "startup: $static or its floor not built (make static, make build); left out" >&2
fi

bench_workdir
run_variant() {
  case $1 in
    dynamic | static) "${bin[$1]}" -version >/dev/null ;;
    *) "${bin[$1]}" ;;
  esac
}
for v in "${variants[@]}"; do run_variant "$v"; done # warm-up of the page cache

samples=$work/samples
: >"$samples"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((i = 0; i < pairs; i++)); do
  n=${#variants[@]}
  for ((k = 0; k < n; k++)); do
    v=${variants[$(((i + k) % n))]}
    timed run_variant "$v"
    echo "$v $i $elapsed $cpu" >>"$samples"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "start-up, -version as a whole process; $pairs interleaved pairs of $repeat runs each;" \
  "load average $load_before before, $load_after after ($(nproc) CPUs)"
# pair_ratios NUM DEN COLUMN: "median min max" of the per-pair ratios.
pair_ratios() {
  awk -v a="$1" -v b="$2" -v c="$3" '$1 == a { x[$2] = $c } $1 == b { y[$2] = $c }
    END { for (i in x) if (i in y) print x[i], y[i] }' "$samples" | ratios
}
per_run() { awk -v v="$1" -v c="$2" '$1 == v { print $c }' "$samples" | stats; }
over=0
for v in "${variants[@]}"; do
  read -r w _ < <(per_run "$v" 3)
  read -r c _ < <(per_run "$v" 4)
  printf '  %-14s median %5.0f us wall, %5.0f us CPU\n' "$v" "$w" "$c"
done
echo "  per-pair ratio, median (min-max):      wall              CPU"
line() {
  local label=$1 num=$2 den=$3 lim=$4
  read -r wm wlo whi < <(pair_ratios "$num" "$den" 3)
  read -r cm clo chi < <(pair_ratios "$num" "$den" 4)
  printf '    %-34s %s (%s-%s)  %s (%s-%s)' "$label" "$wm" "$wlo" "$whi" "$cm" "$clo" "$chi"
  case $lim in
    info) echo ;;
    goal) awk -v w="$wm" -v g="$goal" 'BEGIN { printf " (goal %.1f, wall: %s)\n", g, (w > g) ? "missed" : "met" }' ;;
    *)
      if awk -v c="$cm" -v l="$lim" 'BEGIN { exit !(c > l) }'; then
        printf ' (limit %s) OVER THE LIMIT\n' "$lim"
        over=1
      else
        printf ' (limit %s)\n' "$lim"
      fi
      ;;
  esac
}
for t in dynamic static; do
  [[ " ${variants[*]} " == *" $t "* ]] || continue
  f=floor
  [ "$t" = dynamic ] || f=floor_static
  line "$t -version / /bin/true" "$t" true goal
  line "$t floor / /bin/true" "$f" true info
  line "$t -version / its floor" "$t" "$f" "$limit"
done
exit $over
