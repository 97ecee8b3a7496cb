#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process cost of a FIPS-mode run: passphrase derivation, a new 2048-bit
# key saved encrypted, and a CA-signed certificate, all through the openssl
# program, against a shell script that runs the same seven openssl commands
# directly (dgst, dgst, kdf, genpkey, pkcs8, req -new, x509 -req).
#
# Then a renewal (reusekey) against the script of the same openssl commands:
# the tool's once-per-run check that the program has a FIPS provider active
# (list -providers), a step the tool must take, then dgst, dgst, kdf, pkcs8,
# req -new, x509 -req; and, for information, against the plain script of the
# six without that check.
#
# Figures, over RUNS runs of each (interleaved, in alternating order):
#  - the tool's run against the script's, as the median of per-run ratios of
#    wall time and of CPU time (user + system of the process and everything
#    it waited for). For the renewal each must stay at or below 1.0, else the
#    script exits 1. The new key's are for information: the RSA key generation
#    of either side takes anything from 40 to 300 ms, at random, so its ratio
#    swings around 1 by tens of percent from one call to the next;
#  - for information, the CPU time of the tool itself (read from the finished
#    process before it is reaped) against that of its openssl children.
#
#   bash bench/fips_process.sh          (RUNS=20 by default; ORVANE_PKI: tool path)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_init fips_process
runs=${RUNS:-20}
limit=1.0
bench_workdir
mkdir tmp
export TMPDIR=$work/tmp
bench_enc_key

bench_ca_yaml
cat >server.yaml <<'YAML'
enckeyfile: enc.key
key: server.key
cert: server.pem
keysize: 2048
expiry: 8760
subject: {C: NL, O: Bench, CN: server.bench.test}
san: [server.bench.test, 127.0.0.1]
signer: {cert: ca.pem, key: ca.key, encrypted: yes}
YAML
ORVANE_ENABLE_FIPS=1 "$tool" -config ca.yaml 2>/dev/null

# The script's inputs that the tool computes in memory: the decoded encryption
# key, the kdf's password and salt (mapped digests), and the configuration text.
/usr/bin/python3 - <<'PY'
import base64, hashlib
key = base64.b64decode(open("enc.key").read().split("\n", 1)[1][:32])
alphabet = (b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
            b"!#%&()*+,-./:<=>?@[]^_{}~")
d1 = hashlib.sha256(key).digest()
d2 = hashlib.sha256(d1).digest()
m = lambda d: bytes(alphabet[b % 87] for b in d)
open("deckey", "wb").write(key)
open("kdfargs", "w").write(f"hexpass:{m(d1).hex()} hexsalt:{m(d2).hex()}\n")
PY
read -r hexpass hexsalt <kdfargs
cat >server.cnf <<'CNF'

[ req ]
distinguished_name = req_distinguished_name
prompt = no
req_extensions = req_ext

[ req_distinguished_name ]
CN = server.bench.test
C = NL
O = Bench

[ req_ext ]
basicConstraints = critical, CA:FALSE
subjectKeyIdentifier = hash
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = @alt_names

[ alt_names ]
DNS.0 = server.bench.test
IP.0 = 127.0.0.1
CNF

cat >script.sh <<SH
#!/bin/bash
set -eo pipefail
openssl dgst -binary -sha256 <deckey | openssl dgst -binary -sha256 >/dev/null
openssl kdf -keylen 32 -kdfopt $hexpass -kdfopt $hexsalt -kdfopt digest:SHA256 \\
  -kdfopt iter:15000 -binary PBKDF2 >/dev/null
openssl genpkey -algorithm RSA -outform PEM -pkeyopt rsa_keygen_bits:2048 2>/dev/null |
  openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -inform PEM -outform PEM \\
    -passout fd:3 3<passphrase >script.key
openssl req -new -key script.key -out script.csr -config server.cnf -days 365 -utf8 \\
  -passin stdin <passphrase 2>/dev/null
openssl x509 -req -in script.csr -set_serial 12345 -CA ca.pem -CAkey ca.key \\
  -extfile server.cnf -extensions req_ext -days 365 -outform DER -passin stdin \\
  <passphrase >script.der 2>/dev/null
SH
chmod +x script.sh
sed 's/^key: .*/key: renew.key/; s/^cert: .*/cert: renew.pem/; $a reusekey: yes' server.yaml >renew.yaml
cat >renew.sh <<SH
#!/bin/bash
set -eo pipefail
openssl dgst -binary -sha256 <deckey | openssl dgst -binary -sha256 >/dev/null
openssl kdf -keylen 32 -kdfopt $hexpass -kdfopt $hexsalt -kdfopt digest:SHA256 \\
  -kdfopt iter:15000 -binary PBKDF2 >/dev/null
openssl pkcs8 -in script.key -passin stdin <passphrase >/dev/null
openssl req -new -key script.key -out renew.csr -config server.cnf -days 365 -utf8 \\
  -passin stdin <passphrase 2>/dev/null
openssl x509 -req -in renew.csr -set_serial 12345 -CA ca.pem -CAkey ca.key \\
  -extfile server.cnf -extensions req_ext -days 365 -outform DER -passin stdin \\
  <passphrase >renew.der 2>/dev/null
SH
chmod +x renew.sh
{
  sed -n 1,2p renew.sh
  echo 'listing=$(openssl list -providers)'
  echo '[[ $listing == *$'"'"'\n  fips\n'"'"'* ]] || echo "no FIPS provider active" >&2'
  sed -n '3,$p' renew.sh
} >renew_checked.sh
chmod +x renew_checked.sh

# Both produce a certificate that verifies, before anything is timed.
ORVANE_ENABLE_FIPS=1 "$tool" -config server.yaml 2>/dev/null
./script.sh
openssl verify -CAfile ca.pem server.pem >/dev/null
openssl x509 -inform DER -in script.der -out script.pem
openssl verify -CAfile ca.pem script.pem >/dev/null
cp server.key renew.key
ORVANE_ENABLE_FIPS=1 "$tool" -config renew.yaml 2>/dev/null
./renew.sh
./renew_checked.sh 2>/dev/null
openssl verify -CAfile ca.pem renew.pem >/dev/null

# Per run: wall time, CPU of the process itself (schedstat of the finished
# process, nanoseconds) and CPU of everything it waited for (its wait4
# rusage, which includes the children, minus its own).
#   compare JOB CONFIG SCRIPT LIMIT     (LIMIT empty: for information)
status=0
compare() {
  JOB=$1 CONFIG=$2 SCRIPT=$3 RUNS=$runs LIMIT=$4 TOOL=$tool /usr/bin/python3 - <<'PY' || status=1
import os, statistics, sys, time

def run(argv, env):
    null = os.open("/dev/null", os.O_RDWR)
    t0 = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                       (os.POSIX_SPAWN_DUP2, null, 2)])
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.perf_counter() - t0
    own = sum(int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])
              for t in os.listdir(f"/proc/{pid}/task")) / 1e9
    _, status, ru = os.wait4(pid, 0)
    os.close(null)
    if status != 0:
        sys.exit(f"fips_process: {argv} failed with status {status}")
    total = ru.ru_utime + ru.ru_stime
    return wall, own, total - own

runs, limit = int(os.environ["RUNS"]), float(os.environ["LIMIT"] or "inf")
fips = dict(os.environ, ORVANE_ENABLE_FIPS="1")
tool = [os.environ["TOOL"], "-config", os.environ["CONFIG"]]
script = [os.environ["SCRIPT"]]
load_before = open("/proc/loadavg").read().split()[:3]
t, s = [], []
for i in range(runs):
    # The order alternates, so neither always runs on a cache the other warmed.
    if i % 2:
        s.append(run(script, os.environ))
    t.append(run(tool, fips))
    if not i % 2:
        s.append(run(script, os.environ))
load_after = open("/proc/loadavg").read().split()[:3]
med = lambda rows, i: statistics.median(r[i] for r in rows) * 1000
tot = lambda rows, i: sum(r[i] for r in rows) * 1000
cpu = lambda r: r[1] + r[2]
wall_ratios = sorted(a[0] / b[0] for a, b in zip(t, s))
cpu_ratios = sorted(cpu(a) / cpu(b) for a, b in zip(t, s) if cpu(b) > 0)
print(f"FIPS run, {os.environ['JOB']}; {runs} runs each; "
      f"load average {' '.join(load_before)} before, {' '.join(load_after)} after "
      f"({os.cpu_count()} CPUs)")
print(f"  orvane-pki      median wall {med(t, 0):7.1f} ms (min {min(r[0] for r in t)*1000:.1f}, "
      f"max {max(r[0] for r in t)*1000:.1f}), CPU {statistics.median(cpu(r) for r in t)*1000:.1f} ms")
print(f"  openssl script  median wall {med(s, 0):7.1f} ms (min {min(r[0] for r in s)*1000:.1f}, "
      f"max {max(r[0] for r in s)*1000:.1f}), CPU {statistics.median(cpu(r) for r in s)*1000:.1f} ms")
over = False
for name, ratios in (("wall", wall_ratios), ("CPU", cpu_ratios)):
    m = statistics.median(ratios)
    over |= m > limit
    print(f"  tool / script, {name:4}, per-run median (min-max): {m:.2f} "
          f"({ratios[0]:.2f}-{ratios[-1]:.2f})"
          + (f" (limit {limit:.1f})" if limit != float("inf") else " (for information)")
          + (" OVER THE LIMIT" if m > limit else ""))
print(f"  tool's own CPU {tot(t, 1)/runs:.1f} ms/run, openssl children {tot(t, 2)/runs:.1f} ms/run: "
      f"{100 * tot(t, 1) / (tot(t, 1) + tot(t, 2)):.1f}% of the run's CPU "
      f"({100 * tot(t, 1) / runs / med(t, 0):.1f}% of its median wall time)")
print(f"  script CPU:     bash {tot(s, 1)/runs:.1f} ms/run, openssl children {tot(s, 2)/runs:.1f} ms/run")
if over:
    sys.exit(1)
PY
}
compare "new 2048-bit key, passphrase, CA-signed certificate" server.yaml ./script.sh ""
compare "renewal (reusekey), passphrase, CA-signed certificate, against the same commands" \
  renew.yaml ./renew_checked.sh "$limit"
compare "renewal, against the script without the provider check" renew.yaml ./renew.sh ""
# The tool leaves nothing in TMPDIR.
[ -z "$(ls -A "$TMPDIR")" ] || bench_fail "files left in TMPDIR: $(ls -A "$TMPDIR")"
exit $status
