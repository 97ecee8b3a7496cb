#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process cost of getting a certificate from a local ACME CA (pebble,
# with pebble-challtestsrv as its DNS, http-01 through the tool's own
# responder), side by side with lego and certbot when they are installed:
#  - one issuance must stay at or below 1.0 s wall and 50 ms of the tool's
#    CPU time (user + system), as medians;
#  - a converge run that finds the set current (no network at all) must stay
#    at or below 1.1 times the wall time of the same no-op for a local CA.
# Every order is validated anew (no authorization reused), for the tool and
# its peers alike. The load averages before and after go with the figures.
# The script exits 1 when a figure is over its limit.
#
#   bash bench/acme.sh          (RUNS=10 by default; ORVANE_PKI: tool path)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_init acme
runs=${RUNS:-10}
bench_need /usr/bin/pebble
bench_need /usr/bin/pebble-challtestsrv
bench_workdir
bench_enc_key

ports=($(python3 -c 'import socket
ss = [socket.socket() for _ in range(6)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))'))
acme=${ports[0]} mgmt=${ports[1]} http=${ports[2]} tls=${ports[3]} dns=${ports[4]} cts=${ports[5]}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tls.key \
  -out tls.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  2>/dev/null
cat >pebble.json <<JSON
{"pebble": {"listenAddress": "127.0.0.1:$acme", "managementListenAddress": "127.0.0.1:$mgmt",
 "certificate": "tls.pem", "privateKey": "tls.key", "httpPort": $http, "tlsPort": $tls}}
JSON
pebble-challtestsrv -dns01 "127.0.0.1:$dns" -http01 "" -https01 "" -tlsalpn01 "" \
  -management "127.0.0.1:$cts" -defaultIPv6 "" >cts.log 2>&1 &
cts_pid=$!
PEBBLE_VA_NOSLEEP=1 PEBBLE_AUTHZREUSE=0 pebble -config pebble.json -dnsserver "127.0.0.1:$dns" -strict=false \
  >pebble.log 2>&1 &
pebble_pid=$!
trap 'kill $pebble_pid $cts_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
directory=https://127.0.0.1:$acme/dir
for _ in $(seq 50); do
  curl -sf -o /dev/null --cacert tls.pem "$directory" && break
  sleep 0.1
done
curl -sf -o /dev/null --cacert tls.pem "$directory" || bench_fail "pebble did not start"

cat >issue.yaml <<YAML
enckeyfile: enc.key
key: server.key
cert: server.pem
chain: server-chain.pem
keytype: ecdsa-p256
subject: {CN: server.bench.test}
san: [www.bench.test]
renewbefore: 50000h
acme:
  directory: $directory
  roots: tls.pem
  accountkey: account.key
  agreetos: true
  listen: 127.0.0.1:$http
YAML
sed 's/renewbefore: 50000h/renewbefore: 720h/' issue.yaml >current.yaml
bench_ca_yaml
cat >local.yaml <<'YAML'
enckeyfile: enc.key
key: local.key
cert: local.pem
keytype: ecdsa-p256
expiry: 8760
subject: {CN: server.bench.test}
san: [www.bench.test]
renewbefore: 720h
signer: {cert: ca.pem, key: ca.key, encrypted: yes}
YAML
"$tool" -config ca.yaml 2>/dev/null
"$tool" -config local.yaml 2>/dev/null
"$tool" -config issue.yaml 2>/dev/null # the account exists from here on

issue_run() { "$tool" -config issue.yaml 2>/dev/null; }
current_run() { "$tool" -config current.yaml 2>/dev/null; }
local_run() { "$tool" -config local.yaml 2>/dev/null; }
lego_run() {
  rm -rf lego
  LEGO_CA_CERTIFICATES=tls.pem lego --path lego --server "$directory" --email ops@bench.test \
    --accept-tos --http --http.port "127.0.0.1:$http" -d server.bench.test -d www.bench.test \
    run >/dev/null 2>&1
}
certbot_run() {
  REQUESTS_CA_BUNDLE=tls.pem certbot certonly --standalone --non-interactive --agree-tos \
    --server "$directory" -m ops@bench.test --http-01-address 127.0.0.1 --http-01-port "$http" \
    --config-dir cb/etc --work-dir cb/work --logs-dir cb/logs --no-verify-ssl \
    --force-renewal -d server.bench.test -d www.bench.test >/dev/null 2>&1
}
peers=()
command -v lego >/dev/null && peers+=(lego)
command -v certbot >/dev/null && peers+=(certbot)

: >"$work/samples"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((i = 0; i < runs; i++)); do
  line=
  for v in issue current local; do
    timed "${v}_run"
    line+="$elapsed $cpu "
  done
  echo "$line" >>"$work/samples"
done
current_run 2>&1 | grep -q . || true
col() { awk -v c="$1" '{ print $c }' "$work/samples" | stats; }
read -r iw iw_lo iw_hi < <(col 1)
read -r ic _ < <(col 2)
read -r cw _ < <(col 3)
read -r lw _ < <(col 5)
echo "ACME issuance from a local pebble (http-01, own responder, ECDSA P-256); $runs runs each," \
  "interleaved; $(nproc) CPUs; load average before: $load_before"
for p in "${peers[@]}"; do
  : >"$work/peer"
  for ((i = 0; i < 3; i++)); do
    timed "${p}_run"
    echo "$elapsed $cpu" >>"$work/peer"
  done
  read -r pw _ < <(awk '{ print $1 }' "$work/peer" | stats)
  read -r pc _ < <(awk '{ print $2 }' "$work/peer" | stats)
  awk -v p="$p" -v w="$pw" -v c="$pc" 'BEGIN {
    printf "  %-28s median %7.1f ms wall, %6.1f ms CPU (3 runs)\n", p " issuance", w / 1000, c / 1000 }'
done
echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v iw="$iw" -v lo="$iw_lo" -v hi="$iw_hi" -v ic="$ic" -v cw="$cw" -v lw="$lw" 'BEGIN {
  printf "  orvane-pki issuance          median %7.1f ms wall (%.1f-%.1f), %6.1f ms CPU\n",
    iw / 1000, lo / 1000, hi / 1000, ic / 1000
  printf "  current run, ACME            median %7.1f ms wall\n", cw / 1000
  printf "  current run, local CA        median %7.1f ms wall\n", lw / 1000
  over = 0
  if (iw > 1000000) { print "  issuance wall OVER THE LIMIT of 1.0 s"; over = 1 }
  if (ic > 50000) { print "  issuance CPU OVER THE LIMIT of 50 ms"; over = 1 }
  printf "  current ACME run / current local-CA run, wall: %.2f (limit 1.1)%s\n", cw / lw,
    (cw / lw > 1.1) ? " OVER THE LIMIT" : ""
  if (cw / lw > 1.1) over = 1
  exit over }'
