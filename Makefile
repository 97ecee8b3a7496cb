# Front door: every target installs what is missing first, then drives CMake presets.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build static test test-asan fuzz fuzz-ci fuzz-coverage bench demo install package clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# build/orvane-pki-static: libcrypto, libyaml, Nettle and libstdc++ linked in
# (glibc stays shared); see the README for the trade-off.
static: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target orvane-pki-static

test: build
	@ctest --preset default -j $(JOBS)

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j $(JOBS)

# libFuzzer targets (clang 16, ASan+UBSan) in build-fuzz: FUZZ_SECONDS each (default 60).
fuzz: deps
	@fuzz/run.sh fuzz

# CI: replays the committed corpus and regression seeds, then fuzzes each target briefly.
fuzz-ci: deps
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-8} fuzz/run.sh ci

# Line coverage of src/ per fuzz target from the committed corpus (clang 16, no
# sanitizers) in build-fuzz-cov; FUZZ_MEASURE_SECONDS=N also times an N-second
# fuzz run of each target.
fuzz-coverage: deps
	@fuzz/coverage.sh

bench: build
	@for b in build/bench/*_bench; do echo "== $$b"; $$b; done
	@for s in bench/*.sh; do [ -e "$$s" ] || continue; echo "== $$s"; bash $$s; done

demo: build
	@scripts/demo

install: build
	@cmake --install build --prefix $(PREFIX)

# The Debian package: build/orvane-pki_<version>_<arch>.deb (installs under /usr).
package: build
	@cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-fuzz build-fuzz-cov
