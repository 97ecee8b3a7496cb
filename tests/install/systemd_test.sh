#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# systemd-analyze verify of the shipped units, as an instance, in a scratch root
# that holds systemd's own units and the built tool at /usr/bin/orvane-pki.
# Also keeps the README's copies of the drop-in examples equal to the files,
# and runs the tool under the capabilities the ACME drop-in leaves.
# Any diagnostic fails the test: systemd only warns (exit 0) about an unknown
# key or a value it cannot parse, and then ignores that line.
#   systemd_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
src=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/orvane-systemd.XXXXXX")
trap 'rm -rf "$root"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

units=$root/usr/lib/systemd/system
mkdir -p "$units" "$root/usr/bin" "$root/etc"
cp -a /usr/lib/systemd/system/. "$units/"
cp "$src"/packaging/systemd/orvane-pki@.service "$src"/packaging/systemd/orvane-pki@.timer "$units/"
cp "$build/orvane-pki" "$root/usr/bin/orvane-pki"
# What the drop-in example runs after the tool.
cp /bin/sh "$root/usr/bin/sh"
ln -s usr/bin "$root/bin"

status=0
out=$(systemd-analyze verify --man=no --root="$root" \
  orvane-pki@example.service orvane-pki@example.timer 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "systemd-analyze verify exited $status: $out"
[ -z "$out" ] || fail "systemd-analyze verify said: $out"

# The drop-in example too, applied to an instance.
mkdir -p "$units/orvane-pki@example.service.d"
cp "$src/examples/systemd/reload-on-change.conf" "$units/orvane-pki@example.service.d/"
out=$(systemd-analyze verify --man=no --root="$root" orvane-pki@example.service 2>&1) ||
  fail "systemd-analyze verify with the drop-in example: $out"
[ -z "$out" ] || fail "systemd-analyze verify with the drop-in example said: $out"
# The ACME responder's drop-in as well.
cp "$src/examples/systemd/acme-http01.conf" "$units/orvane-pki@example.service.d/"
out=$(systemd-analyze verify --man=no --root="$root" orvane-pki@example.service 2>&1) ||
  fail "systemd-analyze verify with the ACME drop-in: $out"
[ -z "$out" ] || fail "systemd-analyze verify with the ACME drop-in said: $out"
# The README shows each drop-in example without its comments, in the first
# ini block after the line that names it.
for dropin in reload-on-change.conf acme-http01.conf; do
  shown=$(awk -v name="examples/systemd/$dropin\`" 'index($0, name) {f = 1; next}
    f && /^```ini$/ {g = 1; next} g && /^```$/ {exit} g' "$src/README.md")
  [ "$shown" = "$(grep -v '^#' "$src/examples/systemd/$dropin")" ] ||
    fail "README's drop-in block differs from examples/systemd/$dropin"
done
# Under the capabilities the ACME drop-in leaves, a root run still keeps the
# owner of a file it replaces (a bounding set of CAP_NET_BIND_SERVICE alone
# takes CAP_CHOWN away, and the run fails).
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  bounding=+all
  set -- $(sed -n 's/^CapabilityBoundingSet=//p' "$src/examples/systemd/acme-http01.conf")
  if [ $# -gt 0 ]; then
    bounding=-all
    for cap in "$@"; do bounding="$bounding,+$(echo "${cap#CAP_}" | tr A-Z a-z)"; done
  fi
  work=$root/run
  mkdir -p "$work"
  printf 'key: k.pem\ncert: c.pem\nkeytype: ecdsa-p256\nexpiry: 24\nsubject: {CN: x}\n' >"$work/x.yaml"
  (cd "$work" && "$build/orvane-pki" -config x.yaml) || fail "the run before the drop-in's failed"
  chown nobody "$work/c.pem"
  out=$(cd "$work" && setpriv --bounding-set "$bounding" -- "$build/orvane-pki" -config x.yaml 2>&1) ||
    fail "a run with the ACME drop-in's capabilities ($bounding) failed: $out"
  [ "$(stat -c %U "$work/c.pem")" = nobody ] || fail "the replaced certificate lost its owner"
fi
# A mistyped instance must fail visibly, not be skipped.
service=$src/packaging/systemd/orvane-pki@.service
grep -qx 'AssertPathExists=/etc/orvane-pki/%i.yaml' "$service" || fail "the service asserts no configuration"
grep -q '^ConditionPathExists=' "$service" && fail "the service skips a missing configuration silently"
grep -q '^ExecStart=/usr/bin/orvane-pki -strict ' "$service" || fail "the service does not run -strict"
echo "systemd units: ok"
