# Thin wrapper over CMake, for the commands users expect.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all build sanitize deps check test test-sanitize fuzz demo install package clean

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

demo: build
	scripts/demo

install: build
	cmake --install build $(if $(DESTDIR),,)

clean:
	rm -rf build build-sanitize build-fuzz
