# SPDX-License-Identifier: Apache-2.0
# What the whole-process benchmarks share; each sources it, never runs it:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   bench_init NAME   NAME for messages; root (the tree) and tool (ORVANE_PKI,
#                     or build/orvane-pki), which must be built
#   bench_need PATH   stops unless PATH is an executable
#   bench_fail TEXT   "NAME: TEXT" on standard error, then exit 1
#   bench_workdir     a fresh working directory in $work, removed on exit, as
#                     the current one, with umask 077
#   bench_enc_key     enc.key there: a fixed throwaway encryption key
#   bench_ca_yaml     ca.yaml there: a 2048-bit CA under enc.key's passphrase
#                     (ca.key, ca.pem, passphrase), for the caller to run
#   wall_us CMD...    the wall time of one call in microseconds; stops if it fails
#   timed CMD...      runs CMD $repeat times in a row (1 unless set): the wall
#                     and CPU time (user + system of it and its children) of
#                     one run in microseconds, the mean of the batch, in
#                     $elapsed and $cpu; stops if it fails (needs bench_workdir).
#                     The CPU clock read here ticks in milliseconds: a batch
#                     of runs of a few milliseconds each keeps its error small
#   stats             of whole numbers one a line: "median min max"
#   ratios            of pairs "A B" one a line: "median min max" of A/B

bench_init() {
  bench_name=$1
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  tool=${ORVANE_PKI:-$root/build/orvane-pki}
  bench_need "$tool"
}

bench_need() { [ -x "$1" ] || bench_fail "$1 not found; build first"; }

bench_fail() {
  echo "$bench_name: $*" >&2
  exit 1
}

bench_workdir() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  umask 077
}

# Only for the benchmarks: the tool needs an encryption key to derive
# passphrases from.
bench_enc_key() { printf 'bench key\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u\n' >enc.key; }

bench_ca_yaml() {
  cat >ca.yaml <<'YAML'
enckeyfile: enc.key
passphrasefile: passphrase
key: ca.key
cert: ca.pem
keysize: 2048
isca: yes
expiry: 87600
subject: {O: Bench, CN: Bench CA}
YAML
}

# Read from the shell's clock: no process is forked to time the call.
wall_us() {
  local start end
  start=${EPOCHREALTIME/./}
  "$@" || bench_fail "$* failed"
  end=${EPOCHREALTIME/./}
  echo $((end - start))
}

stats() {
  sort -n | awk '{ a[NR] = $1 }
    END { printf "%.1f %d %d\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2, a[1], a[NR] }'
}

ratios() {
  awk '$2 > 0 { r[++n] = $1 / $2 }
    END {
      for (i = 2; i <= n; i++) { t = r[i]; for (j = i - 1; j >= 1 && r[j] > t; j--) r[j + 1] = r[j]; r[j + 1] = t }
      printf "%.2f %.2f %.2f\n", (n % 2) ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2, r[1], r[n] }'
}

# Children's CPU time (user + system) so far in microseconds, in $cpu_now,
# from the `times` builtin ("0m1.234s 0m0.056s" on its second line); no fork.
cpu_now=0
children_cpu() {
  local line
  times >"$work/times"
  { read -r line; read -r line; } <"$work/times"
  [[ $line =~ ^([0-9]+)m([0-9]+)\.([0-9]+)s\ ([0-9]+)m([0-9]+)\.([0-9]+)s ]] ||
    bench_fail "cannot read times: $line"
  local r=("${BASH_REMATCH[@]}")
  cpu_now=$(((10#${r[1]} * 60 + 10#${r[2]}) * 1000000 + 10#${r[3]} * 1000 +
    (10#${r[4]} * 60 + 10#${r[5]}) * 1000000 + 10#${r[6]} * 1000))
}

# Wall and CPU time of one call in microseconds, in $elapsed and $cpu.
elapsed=0
cpu=0
repeat=1
timed() {
  local start end cpu0 r
  children_cpu
  cpu0=$cpu_now
  start=${EPOCHREALTIME/./}
  for ((r = 0; r < repeat; r++)); do
    "$@" || bench_fail "$* failed"
  done
  end=${EPOCHREALTIME/./}
  children_cpu
  elapsed=$(((end - start) / repeat))
  cpu=$(((cpu_now - cpu0) / repeat))
}
