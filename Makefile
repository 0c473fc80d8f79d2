# SPDX-License-Identifier: GPL-2.0-or-later
# Thin wrapper over CMake, for the commands users expect.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# TESTS=OFF builds what is installed and nothing else: no GoogleTest needed.
TESTS ?= ON
# Where make check's stages leave their tallies.
COUNTS = $(CURDIR)/build/.counts
MAKEFLAGS += --no-print-directory

.PHONY: all build sanitize deps deps-build check test test-sanitize fuzz demo install uninstall \
	package pot clean cross-deps cross-build cross cross-all cross-check armcheck

all: build

build:
	@command -v cmake >/dev/null || { echo "cmake is missing: make deps-build (as root) installs what the build needs"; exit 1; }
	@cmake --preset default -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DSYSFORGE_TESTS=$(TESTS) >/dev/null
	@cmake --build --preset default -j $(JOBS)

sanitize:
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)

# Installs what the build and the tests need (Debian packages, as root);
# deps-build only what the build and the demo need.
deps:
	@scripts/install-deps check

deps-build:
	@scripts/install-deps build

test: build
	@scripts/run-tests default "plain build" -j $(JOBS)

test-sanitize: sanitize
	@scripts/run-tests sanitize "sanitized build" -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each (clang).
fuzz:
	@scripts/fuzz

# Every stage runs, whatever the one before found; the closing line adds them up.
check: deps
	@rm -rf $(COUNTS)
	@status=0; \
	SYSFORGE_COUNTS=$(COUNTS) $(MAKE) test || status=1; \
	SYSFORGE_COUNTS=$(COUNTS) $(MAKE) test-sanitize || status=1; \
	SYSFORGE_COUNTS=$(COUNTS) $(MAKE) fuzz || status=1; \
	SYSFORGE_COUNTS=$(COUNTS) $(MAKE) cross-check || status=1; \
	scripts/tally $(COUNTS) default sanitize fuzz $(CHECK_ARCHES) || status=1; \
	exit $$status

# Cross builds with Debian's cross compilers, their suites under qemu-user and
# compared byte for byte with the native build: make cross ARCH=s390x. Their
# presets compile as the plain build does but without debug information,
# which would cost a third of the build time and serves no test.
ARCH ?= arm64
CROSS_ARCHES := arm64 armhf i386 s390x
# What make check runs of them: 64-bit, 32-bit and big-endian.
CHECK_ARCHES ?= arm64 armhf s390x

cross-deps:
	@scripts/install-deps cross

cross-build: cross-deps build
	@cmake --preset $(ARCH) >/dev/null
	@cmake --build --preset $(ARCH) -j $(JOBS)

cross: cross-build
	@scripts/run-tests $(ARCH) "$(ARCH) build under qemu-user" -j $(JOBS)

# The arm64 build on Debian's arm64 kernel under qemu-system-aarch64
# (kernelcheck/armcheck.py); make cross ARCH=arm64 runs it too.
armcheck:
	@$(MAKE) cross-build ARCH=arm64
	@scripts/run-tests arm64 "arm64 build on the arm64 kernel" -L armvm -j $(JOBS)

# The native suite and every cross one.
cross-all: test
	@status=0; for arch in $(CROSS_ARCHES); do $(MAKE) cross ARCH=$$arch || status=1; done; exit $$status

# A stage of make check: every architecture runs, whatever the one before found.
cross-check:
	@status=0; for arch in $(CHECK_ARCHES); do $(MAKE) cross ARCH=$$arch || status=1; done; exit $$status

demo: deps-build
	@$(MAKE) build TESTS=ON
	@scripts/demo

# DESTDIR is honoured (cmake --install reads it from the environment);
# uninstall removes what install put there, given the same DESTDIR and PREFIX.
# Both build only what is installed: a build folder not yet configured is
# configured without the tests (so GoogleTest is not needed), one that is
# keeps its choice, and TESTS= on the command line decides either way.
INSTALL_TESTS = $(if $(filter command line environment environment override,$(origin TESTS)),$(TESTS),$(or \
	$(shell sed -n 's/^SYSFORGE_TESTS:BOOL=//p' build/CMakeCache.txt 2>/dev/null),OFF))

install:
	@command -v cmake >/dev/null || { echo "cmake is missing: make deps-build (as root) installs what the build needs"; exit 1; }
	@cmake --preset default -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DSYSFORGE_TESTS=$(INSTALL_TESTS) >/dev/null
	@cmake --build --preset default --target installed_files -j $(JOBS)
	@scripts/install-tree install build

uninstall:
	@cmake --preset default -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DSYSFORGE_TESTS=$(INSTALL_TESTS) >/dev/null
	@scripts/install-tree uninstall build

# The Debian source and binary packages, built from a copy of the tree in
# build/package (DEB_BUILD_OPTIONS=nocheck leaves the tests out).
package:
	@scripts/build-package build/package

# Regenerates po/sysforge.pot from volinit's sources.
pot: build
	@cmake --build --preset default --target pot

clean:
	rm -rf build build-sanitize build-fuzz build-sysroot $(addprefix build-,$(CROSS_ARCHES))
