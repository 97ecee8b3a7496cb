#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process cost of the two common runs, side by side and interleaved:
#  - renewal: an existing encrypted key (reusekey), a CA-signed certificate;
#  - new key: a new 2048-bit key saved encrypted, a CA-signed certificate;
# each by the tool (dynamic and, when built, static), by the equivalent
# openssl pipeline, by the libcrypto floor (build/bench/crypto_floor: the same
# cryptography through libcrypto alone) and, for the renewal, by the lean floor
# (build/bench/lean_floor: the same cryptography the cheapest way, PBKDF2 and
# AES through Nettle, linked like the static tool). Every pair runs all of
# them once, in an order that rotates, so load on a shared machine falls on
# all of them alike; the figures are medians (min-max) of per-pair ratios of
# wall time and of CPU time (user + system of the run and its children; less
# sensitive to a loaded machine than wall time). The renewal's CPU against the
# lean floor has a limit for each tool (static 1.3, dynamic 1.5): the script
# exits 1 when a median is over it. Then the tool's peak resident memory.
#
# A renewal takes a few milliseconds: each of its samples is a batch of
# REPEAT runs (5 by default) so that the CPU clock's millisecond tick stays
# small against it.
#
#   bash bench/whole_process.sh      PAIRS=20, REPEAT=5 by default; ORVANE_PKI,
#                                    ORVANE_PKI_STATIC, CRYPTO_FLOOR,
#                                    LEAN_FLOOR: binaries
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_init whole_process
static=${ORVANE_PKI_STATIC:-$root/build/orvane-pki-static}
floor=${CRYPTO_FLOOR:-$root/build/bench/crypto_floor}
lean=${LEAN_FLOOR:-$root/build/bench/lean_floor}
pairs=${PAIRS:-${RUNS:-20}}
renew_repeat=${REPEAT:-5}
bench_need "$floor"
bench_need "$lean"
tools=(dynamic)
if [ -x "$static" ]; then
  tools+=(static)
else
  echo "whole_process: $static not built (make static); the static tool is left out" >&2
fi
declare -A bin=([dynamic]=$tool [static]=$static)

bench_workdir
bench_enc_key

bench_ca_yaml
common='enckeyfile: enc.key
key: server.key
cert: server.pem
keysize: 2048
expiry: 8760
subject: {C: NL, O: Bench, CN: server.bench.test}
san: [server.bench.test, 127.0.0.1]
signer: {cert: ca.pem, key: ca.key, encrypted: yes}'
printf '%s\n' "$common" >newkey.yaml
printf '%s\nreusekey: yes\n' "$common" >renew.yaml
cat >ext.cnf <<'CNF'
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
basicConstraints = critical, CA:FALSE
authorityKeyIdentifier = keyid
subjectAltName = DNS:server.bench.test, IP:127.0.0.1
CNF

"$tool" -config ca.yaml
"$tool" -config newkey.yaml

# The tool's runs.
tool_renew() { "${bin[$1]}" -config renew.yaml 2>/dev/null; }
tool_newkey() { "${bin[$1]}" -config newkey.yaml 2>/dev/null; }
# The same jobs with the openssl program; a plain key only ever travels
# through a pipe.
sign_request() {
  openssl req -new -key /dev/stdin -subj "/C=NL/O=Bench/CN=server.bench.test" |
    openssl x509 -req -CA ca.pem -CAkey ca.key -passin file:passphrase \
      -set_serial "0x$(openssl rand -hex 16)" -days 365 -extfile ext.cnf -out server-openssl.pem \
      2>/dev/null
}
pipeline_renew() { openssl pkcs8 -in server.key -passin file:passphrase | sign_request; }
pipeline_newkey() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null |
    openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -iter 10000 \
      -passout file:passphrase -out server-openssl.key
  openssl pkcs8 -in server-openssl.key -passin file:passphrase | sign_request
}
floor_renew() { "$floor" renew server.key ca.key passphrase; }
floor_newkey() { "$floor" newkey server.key ca.key passphrase; }
lean_renew() { "$lean" server.key ca.key passphrase; }

# Every variant works, and both certificates verify, before anything is timed.
for t in "${tools[@]}"; do
  tool_renew "$t"
  tool_newkey "$t"
  openssl verify -CAfile ca.pem server.pem >/dev/null
done
pipeline_renew
pipeline_newkey
openssl verify -CAfile ca.pem server-openssl.pem >/dev/null
floor_renew
floor_newkey
lean_renew

# samples: lines "job variant pair wall-microseconds cpu-microseconds".
samples=$work/samples
: >"$samples"
variants=("${tools[@]}" pipeline floor lean)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for job in renew newkey; do
  "tool_$job" dynamic  # warm-up of the page cache
done
for ((i = 0; i < pairs; i++)); do
  for job in renew newkey; do
    repeat=1
    [ "$job" = newkey ] || repeat=$renew_repeat
    n=${#variants[@]}
    for ((k = 0; k < n; k++)); do
      v=${variants[$(((i + k) % n))]}
      case $v in
        lean) [ "$job" = renew ] || continue ;& # the lean floor renews only
        pipeline | floor) timed "${v}_$job" ;;
        *) timed "tool_$job" "$v" ;;
      esac
      echo "$job $v $i $elapsed $cpu" >>"$samples"
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "whole process, 2048-bit RSA, CA-signed; $pairs interleaved pairs (a renewal's sample:" \
  "$renew_repeat runs); load average" \
  "$load_before before, $load_after after ($(nproc) CPUs)"
status=0
awk -v tools="${tools[*]}" '
  BEGIN { limit["static"] = 1.3; limit["dynamic"] = 1.5 }
  function median(arr, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = arr[i]; for (j = i - 1; j >= 1 && arr[j] > t; j--) arr[j + 1] = arr[j]; arr[j + 1] = t }
    return (n % 2) ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2
  }
  function ratios(job, num, den, x, out,   i, n, r, lo, hi) {
    n = 0
    for (i = 0; i < pairs; i++) {
      if (!((job, num, i) in x) || !((job, den, i) in x) || x[job, den, i] == 0) continue
      r[++n] = x[job, num, i] / x[job, den, i]
    }
    lo = hi = r[1]
    for (i = 1; i <= n; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
    return sprintf("%5.2f (%.2f-%.2f)", median(r, n), lo, hi)
  }
  function report(label, job, num, den, limit,   cpu) {
    cpu = ratios(job, num, den, c)
    printf "    %-28s %-20s %s", label, ratios(job, num, den, t), cpu
    if (limit != "") {
      printf " (limit %.1f)%s", limit, (cpu + 0 > limit) ? " OVER THE LIMIT" : ""
      if (cpu + 0 > limit) over = 1
    }
    printf "\n"
  }
  function walls(job, v,   i, n, w, u) {
    n = 0
    for (i = 0; i < pairs; i++) if ((job, v, i) in t) { w[++n] = t[job, v, i] / 1000; u[n] = c[job, v, i] / 1000 }
    return sprintf("%s %.1f/%.1f", v, median(w, n), median(u, n))
  }
  { t[$1, $2, $3] = $4; c[$1, $2, $3] = $5; if ($3 + 1 > pairs) pairs = $3 + 1 }
  END {
    nt = split(tools, tl, " ")
    split("renew newkey", jobs, " ")
    names["renew"] = "renewal (reusekey)"; names["newkey"] = "new key"
    for (j = 1; j <= 2; j++) {
      job = jobs[j]
      line = ""
      for (k = 1; k <= nt; k++) line = line walls(job, tl[k]) ", "
      printf "  %s: median wall/CPU ms: %s%s, %s%s\n", names[job], line, walls(job, "pipeline"),
        walls(job, "floor"), (job == "renew") ? ", " walls(job, "lean") : ""
      printf "    per-pair ratio, median (min-max): wall                 CPU\n"
      for (k = 1; k <= nt; k++) {
        report(tl[k] " / openssl pipeline", job, tl[k], "pipeline")
        report(tl[k] " / libcrypto floor", job, tl[k], "floor")
        if (job == "renew") report(tl[k] " / lean floor", job, tl[k], "lean", limit[tl[k]])
      }
    }
    exit over
  }' "$samples" || status=1

if [ -x /usr/bin/time ]; then
  for t in "${tools[@]}"; do
    for job in renew newkey; do
      rss=$(/usr/bin/time -v "${bin[$t]}" -config "$job.yaml" 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident set size/ {print $2}')
      printf '  peak RSS, %s tool, %s: %s KiB\n' "$t" "$job" "$rss"
    done
  done
else
  echo "  peak RSS: /usr/bin/time not installed (scripts/install-deps installs it)"
fi
exit $status
