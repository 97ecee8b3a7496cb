#!/usr/bin/env bash
# Whole-process cost of a certificate renewal with an existing key (reusekey):
# passphrase derivation, loading the encrypted key and the CA pair, signing
# and saving, against the equivalent openssl pipeline (decrypt the PKCS#8 key,
# make a request, have the CA sign it). Median wall time of RUNS runs each,
# and the tool's peak resident memory.
#
#   bash bench/whole_process.sh          (RUNS=20 by default; ORVANE_PKI: tool path)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=${ORVANE_PKI:-$root/build/orvane-pki}
runs=${RUNS:-20}
[ -x "$tool" ] || { echo "whole_process: $tool not found; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
umask 077
# A fixed throwaway encryption key; only for this benchmark.
printf 'bench key\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u\n' >enc.key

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
common='enckeyfile: enc.key
key: server.key
cert: server.pem
keysize: 2048
expiry: 8760
subject: {C: NL, O: Bench, CN: server.bench.test}
san: [server.bench.test, 127.0.0.1]
signer: {cert: ca.pem, key: ca.key, encrypted: yes}'
printf '%s\n' "$common" >server.yaml
printf '%s\nreusekey: yes\n' "$common" >renew.yaml
cat >ext.cnf <<'CNF'
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
basicConstraints = critical, CA:FALSE
authorityKeyIdentifier = keyid
subjectAltName = DNS:server.bench.test, IP:127.0.0.1
CNF

"$tool" -config ca.yaml
"$tool" -config server.yaml

tool_run() {
  "$tool" -config renew.yaml 2>/dev/null
}
# The same steps with the openssl program; the plain key only ever travels
# through a pipe.
openssl_run() {
  openssl pkcs8 -in server.key -passin file:passphrase |
    openssl req -new -key /dev/stdin -subj "/C=NL/O=Bench/CN=server.bench.test" |
    openssl x509 -req -CA ca.pem -CAkey ca.key -passin file:passphrase -set_serial "0x$(openssl rand -hex 16)" \
      -days 365 -extfile ext.cnf -out server-openssl.pem 2>/dev/null
}

# Both produce a certificate that verifies, before anything is timed.
tool_run
openssl_run
openssl verify -CAfile ca.pem server.pem server-openssl.pem >/dev/null

# Children's CPU time (user + system) in microseconds, from a file written by
# the `times` builtin ("0m1.234s 0m0.056s" on its last line). `times` runs in
# this shell (never in $(...)) so that it sees the finished runs.
cpu_us_of() {
  awk 'END {
    split($0, f, " "); us = 0
    for (i = 1; i <= 2; i++) { split(f[i], p, "m"); sub("s", "", p[2]); us += (p[1] * 60 + p[2]) * 1e6 }
    printf "%d", us }' "$1"
}

# Prints the median wall time of `runs` calls of a function, and their mean CPU time.
measure() {
  local label=$1 fn=$2 walls=() i start end cpu0 cpu1
  "$fn" # warm-up
  times >"$work/times0"
  for ((i = 0; i < runs; i++)); do
    start=${EPOCHREALTIME/./}  # microseconds, without forking
    "$fn" || { echo "whole_process: $label failed" >&2; exit 1; }
    end=${EPOCHREALTIME/./}
    walls+=($((end - start)))
  done
  times >"$work/times1"
  cpu0=$(cpu_us_of "$work/times0")
  cpu1=$(cpu_us_of "$work/times1")
  printf '%s\n' "${walls[@]}" | sort -n | awk -v label="$label" -v cpu=$(((cpu1 - cpu0) / runs)) '
    { a[NR] = $1 }
    END {
      m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
      printf "  %-17s median %6.1f ms wall (min %.1f, max %.1f), mean CPU %.1f ms\n",
        label, m / 1000, a[1] / 1000, a[NR] / 1000, cpu / 1000 }'
}

echo "renewal with reusekey, 2048-bit RSA, CA-signed; $runs runs each"
measure "orvane-pki" tool_run
measure "openssl pipeline" openssl_run
if [ -x /usr/bin/time ]; then
  rss=$(/usr/bin/time -v "$tool" -config renew.yaml 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ {print $2}')
  printf '  orvane-pki peak RSS: %s KiB\n' "$rss"
else
  echo "  peak RSS: /usr/bin/time not installed (scripts/install-deps installs it)"
fi
