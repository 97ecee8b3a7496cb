#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process cost of a converge run that finds its certificate current
# (renewbefore set; nothing is written), side by side with
#  - the crypto such a run cannot avoid: deriving the passphrase and
#    decrypting the key, as a run that does exactly that and nothing else
#    (reusekey without cert: the key is only opened); the medians' wall-time
#    ratio must stay at or below 1.2;
#  - a renewal of the same certificate (reusekey, CA-signed; it also opens
#    the CA key, signs and writes): the no-op's CPU time (user + system) must
#    stay at or below 0.8 of it, as the median of per-run ratios. The key
#    opening alone is shown against the renewal too: a current run cannot go
#    below it (about 0.7: 25,000 of a renewal's 35,000 PBKDF2 rounds), so the
#    goal of 0.5 is printed, met or missed, but does not fail the script; the
#    limit catches a current run that opens the CA key again (about 0.95).
# The three are timed interleaved, RUNS times each, every sample a batch of
# REPEAT runs (the CPU clock ticks in milliseconds); the script exits 1 when a
# ratio is over its limit.
#
#   bash bench/converge.sh          (RUNS=30, REPEAT=5 by default; ORVANE_PKI:
#                                   tool path)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_init converge
runs=${RUNS:-30}
repeat=${REPEAT:-5}
limit=1.2
renew_limit=0.8
renew_goal=0.5
bench_workdir
bench_enc_key

bench_ca_yaml
run='enckeyfile: enc.key
keysize: 2048
expiry: 8760
subject: {C: NL, O: Bench, CN: server.bench.test}
san: [server.bench.test, 127.0.0.1]
signer: {cert: ca.pem, key: ca.key, encrypted: yes}'
printf '%s\nkey: server.key\ncert: server.pem\npassphrasefile: passphrase\nrenewbefore: 720h\n' \
  "$run" >converge.yaml
printf '%s\nkey: renew.key\ncert: renew.pem\npassphrasefile: renew.pass\nreusekey: yes\n' \
  "$run" >renew.yaml
cat >open-key.yaml <<'YAML'
enckeyfile: enc.key
key: server.key
reusekey: yes
YAML

"$tool" -config ca.yaml
"$tool" -config converge.yaml 2>/dev/null
cp server.key renew.key
# The measured run must be the one that writes nothing.
"$tool" -config converge.yaml 2>&1 | grep -q 'is current until' ||
  bench_fail "the certificate is not found current"
before=$(stat -c '%i %Y' server.key server.pem passphrase)

converge_run() { "$tool" -config converge.yaml 2>/dev/null; }
baseline_run() { "$tool" -config open-key.yaml 2>/dev/null; }
renew_run() { "$tool" -config renew.yaml 2>/dev/null; }

converge_run
baseline_run
renew_run
: >"$work/samples"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((i = 0; i < runs; i++)); do
  line=
  for v in converge baseline renew; do
    timed "${v}_run"
    line+="$elapsed $cpu "
  done
  echo "$line" >>"$work/samples"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
[ "$(stat -c '%i %Y' server.key server.pem passphrase)" = "$before" ] ||
  bench_fail "a current run changed a file"

# Columns: converge wall, cpu; baseline wall, cpu; renewal wall, cpu.
col() { awk -v c="$1" '{ print $c }' "$work/samples" | stats; }
read -r cw _ < <(col 1)
read -r cc _ < <(col 2)
read -r bw _ < <(col 3)
read -r rw _ < <(col 5)
read -r rc _ < <(col 6)
read -r renew_cpu renew_lo renew_hi < <(awk '{ print $2, $6 }' "$work/samples" | ratios)
read -r open_cpu open_lo open_hi < <(awk '{ print $4, $6 }' "$work/samples" | ratios)
echo "converge run of a current certificate, 2048-bit RSA, CA-signed; $runs samples of $repeat runs each," \
  "interleaved; load average $load_before before, $load_after after ($(nproc) CPUs)"
awk -v cw="$cw" -v cc="$cc" -v bw="$bw" -v rw="$rw" -v rc="$rc" -v limit="$limit" \
  -v r="$renew_cpu" -v lo="$renew_lo" -v hi="$renew_hi" -v renew_limit="$renew_limit" \
  -v o="$open_cpu" -v olo="$open_lo" -v ohi="$open_hi" -v goal="$renew_goal" 'BEGIN {
  printf "  passphrase + key decryption  median %6.1f ms wall\n", bw / 1000
  printf "  converge run, current        median %6.1f ms wall, %6.1f ms CPU\n", cw / 1000, cc / 1000
  printf "  renewal                      median %6.1f ms wall, %6.1f ms CPU\n", rw / 1000, rc / 1000
  over = 0
  printf "  current run / key opening, wall: %.2f (limit %.1f)%s\n", cw / bw, limit,
    (cw / bw > limit) ? " OVER THE LIMIT" : ""
  if (cw / bw > limit) over = 1
  printf "  current run / renewal, CPU, per-run median (min-max): %.2f (%.2f-%.2f) (limit %.1f)%s;" \
    " goal %.1f %s\n", r, lo, hi, renew_limit, (r > renew_limit) ? " OVER THE LIMIT" : "", goal,
    (r > goal) ? "missed" : "met"
  printf "  key opening / renewal, CPU, per-run median (min-max): %.2f (%.2f-%.2f), the floor of the above\n",
    o, olo, ohi
  if (r > renew_limit) over = 1
  exit over }'
