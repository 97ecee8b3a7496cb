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
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_init converge
runs=${RUNS:-30}
limit=1.2
bench_workdir
bench_enc_key

bench_ca_yaml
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
  bench_fail "the certificate is not found current"
before=$(stat -c '%i %Y' server.key server.pem passphrase)

converge_run() { "$tool" -config converge.yaml 2>/dev/null; }
baseline_run() { "$tool" -config open-key.yaml 2>/dev/null; }

converge_run
baseline_run
c=() b=()
for ((i = 0; i < runs; i++)); do
  c+=("$(wall_us converge_run)")
  b+=("$(wall_us baseline_run)")
done
[ "$(stat -c '%i %Y' server.key server.pem passphrase)" = "$before" ] ||
  bench_fail "a current run changed a file"

read -r cm _ < <(printf '%s\n' "${c[@]}" | stats)
read -r bm _ < <(printf '%s\n' "${b[@]}" | stats)
echo "converge run of a current certificate, 2048-bit RSA, CA-signed; $runs runs each, interleaved"
awk -v c="$cm" -v b="$bm" -v limit="$limit" 'BEGIN {
  printf "  passphrase + key decryption  median %6.1f ms wall\n", b / 1000
  printf "  converge run, current        median %6.1f ms wall\n", c / 1000
  printf "  ratio %.2f (limit %.1f)\n", c / b, limit
  exit (c / b > limit) ? 1 : 0 }'
