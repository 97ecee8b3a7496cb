#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The static tool (make static): it builds, links no shared library but glibc's,
# reports the dynamic tool's version, and issues a certificate openssl accepts.
#   static_test.sh BUILD_DIR
set -euo pipefail

build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-static.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --build "$build" --target orvane-pki-static >/dev/null || fail "orvane-pki-static does not build"
tool=$build/orvane-pki-static

shared=$(ldd "$tool" | awk '{print $1}' | grep -v -E '^(linux-vdso|/lib64/ld-linux|libc\.so|libm\.so)' || true)
[ -z "$shared" ] || fail "links shared libraries: $shared"
[ "$("$tool" -version)" = "$("$build/orvane-pki" -version)" ] || fail "-version differs from the dynamic tool's"

cd "$work"
umask 077
printf 'test key\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u\n' >enc.key
cat >self.yaml <<'YAML'
enckeyfile: enc.key
passphrasefile: passphrase
key: self.key
cert: self.pem
keysize: 1024
isca: yes
expiry: 24
subject: {CN: static test}
YAML
"$tool" -config self.yaml 2>/dev/null || fail "the run failed"
openssl verify -CAfile self.pem self.pem >/dev/null || fail "openssl does not verify the certificate"
openssl pkey -in self.key -passin file:passphrase -noout || fail "openssl cannot open the key"
echo "static tool ok"
