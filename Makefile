# Front door: every target installs what its profile lacks first
# (scripts/install-deps build|test|fuzz), then drives CMake presets.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all build static test test-asan fuzz fuzz-ci fuzz-coverage bench demo install package clean

all: build

# Everything configured: the tool, the library and the man page, and the tests
# and benchmarks when their frameworks are installed.
build:
	@scripts/install-deps build
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# The tool alone (its library as a unity build: a first build in half the
# compiler time), then the demo. The other targets set it back to file by file.
demo:
	@scripts/install-deps build
	@cmake --preset default -DORVANE_UNITY_BUILD=ON >/dev/null
	@cmake --build --preset default -j $(JOBS) --target orvane-pki
	@scripts/demo

# build/orvane-pki-static: libcrypto, libyaml, Nettle and libstdc++ linked in
# (glibc stays shared); see the README for the trade-off.
static:
	@scripts/install-deps build
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target orvane-pki-static

test:
	@scripts/install-deps test
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@ctest --preset default -j $(JOBS)

test-asan:
	@scripts/install-deps test
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j $(JOBS)

# libFuzzer targets (clang 16, ASan+UBSan) in build-fuzz: FUZZ_SECONDS each (default 60).
fuzz:
	@scripts/install-deps fuzz
	@fuzz/run.sh fuzz

# CI: replays the committed corpus and regression seeds, then fuzzes each target briefly.
fuzz-ci:
	@scripts/install-deps fuzz
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-8} fuzz/run.sh ci

# Line coverage of src/ per fuzz target from the committed corpus (clang 16, no
# sanitizers) in build-fuzz-cov; FUZZ_MEASURE_SECONDS=N also times an N-second
# fuzz run of each target.
fuzz-coverage:
	@scripts/install-deps fuzz
	@fuzz/coverage.sh

# Every benchmark runs, the static tool's too; then the target fails, naming
# them, when any failed or was over its limit (goals a script only reports,
# met or missed, do not count).
bench:
	@scripts/install-deps test
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@cmake --build --preset default -j $(JOBS) --target orvane-pki-static
	@failed=; \
	for b in build/bench/*_bench; do echo "== $$b"; $$b || failed="$$failed $$b"; done; \
	for s in bench/*.sh; do \
	  [ -e "$$s" ] && [ "$$s" != bench/lib.sh ] || continue; \
	  echo "== $$s"; bash $$s || failed="$$failed $$s"; \
	done; \
	if [ -n "$$failed" ]; then echo "bench: failed or over a limit:$$failed" >&2; exit 1; fi

install: build
	@cmake --install build --prefix $(PREFIX)

# The Debian package: build/orvane-pki_<version>_<arch>.deb (installs under /usr).
package:
	@scripts/install-deps test
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-fuzz build-fuzz-cov
