#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package from the build tree into a temporary directory and
# checks its name, control fields and contents; runs the packaged tool; lets
# lintian judge it (no error or warning allowed) where lintian is installed.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack"
}
arch=$(dpkg --print-architecture)
debs=("$work"/orvane-pki_*_"$arch".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no orvane-pki_<version>_$arch.deb in $(ls "$work")"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "orvane-pki_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = orvane-pki ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for dep in libssl3 libyaml-0-2 libnettle8 libstdc++6 libc6; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = "openssl, libcurl4, libmicrohttpd12" ] || fail "Recommends"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/orvane-pki ./usr/lib/liborvane_pki.a ./usr/include/orvane/pki.h \
  ./usr/include/orvane/run/export.h ./usr/lib/cmake/OrvanePki/OrvanePkiConfig.cmake \
  ./usr/lib/cmake/OrvanePki/OrvanePkiTargets.cmake ./usr/share/man/man1/orvane-pki.1.gz \
  ./usr/lib/systemd/system/orvane-pki@.service ./usr/lib/systemd/system/orvane-pki@.timer \
  ./usr/share/bash-completion/completions/orvane-pki ./usr/share/doc/orvane-pki/copyright \
  ./usr/share/doc/orvane-pki/changelog.Debian.gz; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
grep -q '^\./usr/local' <<<"$contents" && fail "files under /usr/local"
# Every example ships, among them the drop-in the unit's comments point at.
while IFS= read -r example; do
  grep -qxF "./usr/share/doc/orvane-pki/examples/$example" <<<"$contents" ||
    fail "the package lacks the example $example"
done < <(cd "$src/examples" && find . -type f | sed 's|^\./||')
for pointed in $(grep -o '/usr/share/doc/orvane-pki/[^ ]*' "$src/packaging/systemd/orvane-pki@.service"); do
  grep -qxF ".$pointed" <<<"$contents" || fail "the unit points at $pointed, which the package lacks"
done
# The man page is dated in the changelog's year, not left behind.
year=$(grep -o '[0-9]\{4\} [0-9:]\{8\} [+-][0-9]\{4\}' "$src/packaging/changelog.in" | head -1 | cut -d' ' -f1)
[ -n "$year" ] || fail "no date in packaging/changelog.in"
head -1 "$src/man/orvane-pki.1" | grep -q "\"[A-Za-z]* *$year\"" ||
  fail "man page date $(head -1 "$src/man/orvane-pki.1") is not of $year"
description=$(dpkg-deb -f "$deb" Description)
grep -q 'RSA private key' <<<"$description" && fail "the description names only RSA keys: $description"

dpkg-deb -x "$deb" "$work/root"
root=$work/root
# Shipped as written, and not enabled: nothing links them into a .wants directory.
for pair in systemd/orvane-pki@.service:usr/lib/systemd/system/orvane-pki@.service \
  systemd/orvane-pki@.timer:usr/lib/systemd/system/orvane-pki@.timer \
  bash-completion/orvane-pki:usr/share/bash-completion/completions/orvane-pki; do
  cmp -s "$src/packaging/${pair%%:*}" "$root/${pair#*:}" ||
    fail "the package's /${pair#*:} is not packaging/${pair%%:*}"
done
grep -q '\.wants/' <<<"$contents" && fail "the package enables a unit"
dpkg-deb -e "$deb" "$work/control"
for script in postinst preinst prerm postrm; do
  [ -e "$work/control/$script" ] && fail "maintainer script $script"
done

# Machine-readable copyright naming the licence of LICENSE.
copyright=$root/usr/share/doc/orvane-pki/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -qx 'License: Apache-2.0' "$copyright" || fail "copyright names no Apache-2.0 licence"
grep -q '/usr/share/common-licenses/Apache-2.0' "$copyright" || fail "copyright does not point at the licence text"
grep -q 'Apache License' "$src/LICENSE" && grep -q 'Version 2.0, January 2004' "$src/LICENSE" ||
  fail "LICENSE is not the Apache License 2.0"

# The changelog: gzip without a name or time stamp, its latest entry the package's version.
changelog=$root/usr/share/doc/orvane-pki/changelog.Debian.gz
[ "$(od -An -tu4 -j4 -N4 "$changelog" | tr -d ' ')" = 0 ] || fail "changelog.Debian.gz has a time stamp"
head -1 < <(zcat "$changelog") | grep -qF "orvane-pki ($version) " ||
  fail "changelog's first entry is not $version: $(zcat "$changelog" | head -1)"

if command -v lintian >/dev/null; then
  lintian_out=$(lintian --allow-root "$deb" 2>&1) || true
  grep -q '^[EW]: ' <<<"$lintian_out" && fail "lintian: $lintian_out"
fi

"$work/root/usr/bin/orvane-pki" -h 2>/dev/null || fail "the packaged tool's -h exited $?"
# (Captured first: grep -q leaving early would fail the pipe under pipefail.)
members=$(ar t "$work/root/usr/lib/liborvane_pki.a")
grep -qx 'csr.cc.o' <<<"$members" || fail "library lacks csr.cc.o"
symbols=$(nm "$work/root/usr/lib/liborvane_pki.a" 2>/dev/null)
grep -q ' T .*GenerateCSR' <<<"$symbols" || fail "the packaged library lost its symbols"
echo "package $(basename "$deb"): ok"
