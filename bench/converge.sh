#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process cost of a converge run that finds its certificate current
# (renewbefore set; nothing is written) against the crypto such a run cannot
# avoid: deriving the passphrase and decrypting the key. The baseline is a run
# that does exactly that and nothing else (reusekey without cert: the key is
# only opened). The two are timed interleaved, RUNS times each; the medians'
# ratio must stay at or below 1.2.
#
#   bash bench/converge.sh          (RUNS=30 by default; ORVANE_PKI: tool path)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=${ORVANE_PKI:-$root/build/orvane-pki}
runs=${RUNS:-30}
limit=1.2
[ -x "$tool" ] || { echo "converge: $tool not found; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
umask 077
# A fixed throwaway encryption key; only for this benchmark.
printf 'bench key\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u\n' >enc.key

cat >ca.yaml <<'YAML'
enckeyfile: enc.key
key: ca.key
cert: ca.pem
keysize: 2048
isca: yes
expiry: 87600
subject: {O: Bench, CN: Bench CA}
YAML
cat >converge.yaml <<'YAML'
enckeyfile: enc.key
passphrasefile: passphrase
key: server.key
cert: server.pem
keysize: 2048
expiry: 8760
renewbefore: 720h
subject: {C: NL, O: Bench, CN: server.bench.test}
san: [server.bench.test, 127.0.0.1]
signer: {cert: ca.pem, key: ca.key, encrypted: yes}
YAML
cat >open-key.yaml <<'YAML'
enckeyfile: enc.key
key: server.key
reusekey: yes
YAML

"$tool" -config ca.yaml
"$tool" -config converge.yaml 2>/dev/null
# The measured run must be the one that writes nothing.
"$tool" -config converge.yaml 2>&1 | grep -q 'is current until' ||
  { echo "converge: the certificate is not found current" >&2; exit 1; }
before=$(stat -c '%i %Y' server.key server.pem passphrase)

converge_run() { "$tool" -config converge.yaml 2>/dev/null; }
baseline_run() { "$tool" -config open-key.yaml 2>/dev/null; }

# Wall time of one call in microseconds, without forking a clock.
time_us() {
  local start end
  start=${EPOCHREALTIME/./}
  "$1" || { echo "converge: $1 failed" >&2; exit 1; }
  end=${EPOCHREALTIME/./}
  echo $((end - start))
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

converge_run
baseline_run
c=() b=()
for ((i = 0; i < runs; i++)); do
  c+=("$(time_us converge_run)")
  b+=("$(time_us baseline_run)")
done
[ "$(stat -c '%i %Y' server.key server.pem passphrase)" = "$before" ] ||
  { echo "converge: a current run changed a file" >&2; exit 1; }

cm=$(printf '%s\n' "${c[@]}" | median)
bm=$(printf '%s\n' "${b[@]}" | median)
echo "converge run of a current certificate, 2048-bit RSA, CA-signed; $runs runs each, interleaved"
awk -v c="$cm" -v b="$bm" -v limit="$limit" 'BEGIN {
  printf "  passphrase + key decryption  median %6.1f ms wall\n", b / 1000
  printf "  converge run, current        median %6.1f ms wall\n", c / 1000
  printf "  ratio %.2f (limit %.1f)\n", c / b, limit
  exit (c / b > limit) ? 1 : 0 }'
