#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary directory and
# checks its name, control fields and contents; runs the packaged tool.
#   package_test.sh BUILD_DIR
set -euo pipefail

build=$1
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
[ "$(dpkg-deb -f "$deb" Recommends)" = openssl ] || fail "Recommends"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/orvane-pki ./usr/lib/liborvane_pki.a ./usr/include/orvane/pki.h \
  ./usr/include/orvane/generator/csr.h ./usr/lib/cmake/OrvanePki/OrvanePkiConfig.cmake \
  ./usr/lib/cmake/OrvanePki/OrvanePkiTargets.cmake ./usr/share/man/man1/orvane-pki.1.gz; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
grep -q '^\./usr/local' <<<"$contents" && fail "files under /usr/local"

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/orvane-pki" -h 2>/dev/null || fail "the packaged tool's -h exited $?"
# (Captured first: grep -q leaving early would fail the pipe under pipefail.)
members=$(ar t "$work/root/usr/lib/liborvane_pki.a")
grep -qx 'csr.cc.o' <<<"$members" || fail "library lacks csr.cc.o"
symbols=$(nm "$work/root/usr/lib/liborvane_pki.a" 2>/dev/null)
grep -q ' T .*GenerateCSR' <<<"$symbols" || fail "the packaged library lost its symbols"
echo "package $(basename "$deb"): ok"
