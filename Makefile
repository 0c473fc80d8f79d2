# SPDX-License-Identifier: GPL-2.0-or-later
# Thin wrapper over CMake, for the commands users expect.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all build sanitize deps check test test-sanitize fuzz demo install package pot clean \
	cross-deps cross cross-all cross-check

all: build

build:
	cmake --preset default -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build --preset default -j $(JOBS)

sanitize:
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)

# Installs what the build and the tests need (Debian packages, as root).
deps:
	scripts/install-deps

test: build
	ctest --preset default -j $(JOBS)

test-sanitize: sanitize
	ctest --preset sanitize -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each (clang).
fuzz:
	scripts/fuzz

check: deps
	$(MAKE) test
	$(MAKE) test-sanitize
	$(MAKE) fuzz
	$(MAKE) cross-check

# Cross builds with Debian's cross compilers, their suites under qemu-user and
# compared byte for byte with the native build: make cross ARCH=s390x.
ARCH ?= arm64
CROSS_ARCHES := arm64 armhf i386 s390x
# What make check runs of them: 64-bit, 32-bit and big-endian.
CHECK_ARCHES ?= arm64 armhf s390x

cross-deps:
	scripts/install-deps scripts/packages-cross

cross: cross-deps build
	cmake --preset $(ARCH) >/dev/null
	cmake --build --preset $(ARCH) -j $(JOBS)
	ctest --preset $(ARCH) -j $(JOBS)

# The native suite and every cross one.
cross-all: test
	for arch in $(CROSS_ARCHES); do $(MAKE) cross ARCH=$$arch || exit 1; done

cross-check:
	for arch in $(CHECK_ARCHES); do $(MAKE) cross ARCH=$$arch || exit 1; done

demo: build
	scripts/demo

# DESTDIR is honoured (cmake --install reads it from the environment).
install: build
	cmake --install build

# The Debian package (build/sysforge_VERSION_ARCH.deb).
package: build
	cd build && cpack -G DEB

# Regenerates po/sysforge.pot from volinit's sources.
pot: build
	cmake --build --preset default --target pot

clean:
	rm -rf build build-sanitize build-fuzz $(addprefix build-,$(CROSS_ARCHES))
