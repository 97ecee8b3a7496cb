#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process cost of a new-key run with keytype ecdsa-p256 (passphrase
# derivation, a P-256 key saved as encrypted PKCS#8, a self-signed certificate
# and its chain file) against `openssl req -x509 -newkey ec` making the same
# kind of key and certificate. Median wall time of RUNS runs each.
#
#   bash bench/keytype_process.sh        (RUNS=20 by default; ORVANE_PKI: tool path)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_init keytype_process
runs=${RUNS:-20}
bench_workdir
bench_enc_key

cat >ecdsa.yaml <<'YAML'
enckeyfile: enc.key
passphrasefile: passphrase
key: server.key
cert: server.pem
chain: chain.pem
keytype: ecdsa-p256
expiry: 8760
subject: {C: NL, O: Bench, CN: server.bench.test}
san: [server.bench.test, 127.0.0.1]
YAML

tool_run() {
  "$tool" -config ecdsa.yaml 2>/dev/null
}
# The same key and certificate in one openssl run, the key encrypted under the
# passphrase file the tool wrote.
openssl_run() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve \
    -keyout server-openssl.key -passout file:passphrase -out server-openssl.pem -days 365 \
    -subj "/C=NL/O=Bench/CN=server.bench.test" \
    -addext "subjectAltName = DNS:server.bench.test, IP:127.0.0.1" \
    -addext "keyUsage = critical, digitalSignature, keyEncipherment" \
    -addext "extendedKeyUsage = serverAuth" 2>/dev/null
}

# Both produce a P-256 key that opens under the passphrase and a certificate
# for it, before anything is timed.
tool_run
openssl_run
for k in server server-openssl; do
  openssl pkey -in $k.key -passin file:passphrase -noout -text | grep -q "NIST CURVE: P-256"
  [ "$(openssl pkey -in $k.key -passin file:passphrase -pubout)" = \
    "$(openssl x509 -in $k.pem -noout -pubkey)" ]
done

# Prints the median wall time of `runs` calls of a function.
measure() {
  local label=$1 fn=$2 walls=() i m lo hi
  "$fn" # warm-up
  for ((i = 0; i < runs; i++)); do
    walls+=("$(wall_us "$fn")")
  done
  read -r m lo hi < <(printf '%s\n' "${walls[@]}" | stats)
  awk -v label="$label" -v m="$m" -v lo="$lo" -v hi="$hi" 'BEGIN {
    printf "  %-22s median %6.1f ms wall (min %.1f, max %.1f)\n", label, m / 1000, lo / 1000, hi / 1000 }'
}

echo "new-key run, ecdsa-p256, self-signed; $runs runs each"
measure "orvane-pki" tool_run
measure "openssl req -x509" openssl_run
