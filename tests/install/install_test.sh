#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a temporary prefix, builds examples/library against
# the installed CMake package and lets openssl judge what the example makes.
#   install_test.sh BUILD_DIR SOURCE_DIR [CXX_FLAGS] [LINKER_FLAGS]
set -euo pipefail

build=$1
src=$2
cxx_flags=${3:-}
ld_flags=${4:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install"
}

for f in bin/orvane-pki lib/liborvane_pki.a include/orvane/pki.h include/orvane/run/export.h \
  include/orvane/platform/error.h lib/cmake/OrvanePki/OrvanePkiConfig.cmake \
  lib/cmake/OrvanePki/OrvanePkiConfigVersion.cmake lib/cmake/OrvanePki/OrvanePkiTargets.cmake \
  share/man/man1/orvane-pki.1.gz; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ -e "$prefix/include/orvane/cmd" ] && fail "the tool's entry was installed as a header"
for f in auth/pemutil/internal.h auth/pemutil/decode.h engine/opensslutil log/internal.h log/log.h \
  platform/fs.h platform/flags.h platform/file_set.h run/key.h; do
  if [ -e "$prefix/include/orvane/$f" ]; then fail "private header installed: $f"; fi
done

# The installed headers are exactly <orvane/pki.h> and what it reaches through
# its includes: each reached header is installed, nothing else is.
headers=$prefix/include/orvane
installed=$(cd "$headers" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
echo "installed headers:"
sed 's/^/  /' <<<"$installed"
declare -A reached=()
queue=(pki.h)
while ((${#queue[@]})); do
  h=${queue[0]}
  queue=("${queue[@]:1}")
  [ -n "${reached[$h]:-}" ] && continue
  reached[$h]=1
  [ -f "$headers/$h" ] || fail "pki.h reaches $h, which is not installed"
  while IFS= read -r inc; do
    queue+=("$inc")
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$headers/$h")
done
needed=$(printf '%s\n' "${!reached[@]}" | LC_ALL=C sort)
extra=$(LC_ALL=C comm -23 <(echo "$installed") <(echo "$needed"))
[ -z "$extra" ] || fail "installed headers that pki.h does not reach: $extra"

# The example is a program of the library's users: <orvane/pki.h> is its one
# header of ours.
ours=$(grep -ho -e '#include *<orvane/[^>]*>' -e '#include *"[^"]*"' "$src"/examples/library/*.cc | sort -u)
[ "$ours" = "#include <orvane/pki.h>" ] || fail "the example includes more than <orvane/pki.h>: $ours"
# The package must not point back into the source or build tree.
if grep -rqF -e "$src" -e "$build" "$prefix/lib/cmake"; then
  fail "the CMake package refers to the source or build tree"
fi
man_text=$(zcat "$prefix/share/man/man1/orvane-pki.1.gz")
grep -q '^\.SH EXIT STATUS' <<<"$man_text" || fail "man page"
"$prefix/bin/orvane-pki" -h 2>"$work/help.txt" || fail "orvane-pki -h exited $?"
grep -q -- '-config' "$work/help.txt" || fail "usage summary without -config"

generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S "$src/examples/library" -B "$work/example" "${generator[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$ld_flags" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  fail "configuring the example"
}
cmake --build "$work/example" >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  fail "building the example"
}

out=$work/out
mkdir -p "$out" "$work/tmp"
printf 'header\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u\n' >"$work/enc.key"
# The library logs without a parsed command line: the example gives its
# settings as a value, so a line is the example's own or a plain logger line.
plain_log() {
  if grep -n -v -E -e '^csr_example: ' -e '^[IWEF][0-9]{4} [0-9:.]{15} +[0-9]+ [^ ]+:[0-9]+\] ' "$1"; then
    fail "$2: stderr lines that are neither the example's nor the logger's (above)"
  fi
}
TMPDIR=$work/tmp "$work/example/csr_example" "$out" "$work/enc.key" node1.zone1 2>"$work/example.err" || {
  cat "$work/example.err" >&2
  fail "the example exited $?"
}
plain_log "$work/example.err" "a run"
[ -z "$(ls -A "$work/tmp")" ] || fail "temporary files left: $(ls -A "$work/tmp")"
mkdir "$work/out2"
if "$work/example/csr_example" "$work/out2" "$work/missing.key" 2>"$work/fail.err"; then
  fail "the example succeeded without its encryption-key file"
fi
plain_log "$work/fail.err" "a failed run"
grep -qF "csr_example: exporting the key: " "$work/fail.err" || fail "no error line: $(cat "$work/fail.err")"
grep -qF "$work/missing.key" "$work/fail.err" || fail "the error does not name the file: $(cat "$work/fail.err")"
[ ! -e "$work/out2/key.pem" ] || fail "a key was written after a failure"

openssl req -verify -noout -in "$out/request.csr" 2>"$work/verify.txt" || fail "request signature"
grep -q "verify OK" "$work/verify.txt" || fail "openssl req -verify said: $(cat "$work/verify.txt")"
text=$(openssl req -in "$out/request.csr" -noout -text)
for want in "CN = node1.zone1" "DNS:localhost, DNS:apiserver.default.svc, DNS:node1.zone1, DNS:node1" \
  "IP Address:127.0.0.1, IP Address:10.0.0.5" "TLS Web Server Authentication"; do
  grep -qF "$want" <<<"$text" || fail "request lacks '$want'"
done

head -1 "$out/key.pem" | grep -qx -- '-----BEGIN ENCRYPTED PRIVATE KEY-----' || fail "key label"
[ "$(stat -c %a "$out/key.pass")" = 600 ] || fail "passphrase file mode"
key_pub=$(openssl pkey -in "$out/key.pem" -passin "file:$out/key.pass" -pubout) ||
  fail "the key does not open with the passphrase file"
req_pub=$(openssl req -in "$out/request.csr" -noout -pubkey)
[ "$key_pub" = "$req_pub" ] || fail "the exported key is not the request's key"
echo "install and example: ok"
