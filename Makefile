# make run   installs what is missing, builds and starts Morvane
# make test  installs what is missing, builds and runs every test
SHELL := /bin/bash
export PATH := $(CURDIR)/.tools/node_modules/.bin:$(PATH)
# ccache hits across clones in other folders: paths below this folder are
# hashed relative to it, and the working directory is not hashed.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

DEV_BUILD := build/dev
# The C++ tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
ASAN_BUILD := build/asan
RELEASE_BUILD := build/release
JOBS ?= $(shell nproc)
# Sanitized tests use several times the memory: fewer at once.
ASAN_JOBS ?= 4

.PHONY: all deps build build-asan release run test test-cpp test-cpp-asan test-ui test-e2e bench clean

all: build

deps:
	@scripts/install-deps

# Development build: the build the tests use.
build: deps
	cmake -S . -B $(DEV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_DEVELOPMENT=ON -DMORVANE_BUILD_TESTS=ON
	cmake --build $(DEV_BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_DEVELOPMENT=ON -DMORVANE_BUILD_TESTS=ON -DMORVANE_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_DEVELOPMENT=OFF -DMORVANE_BUILD_TESTS=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Opens the window where a display exists; otherwise serves the interface on
# 127.0.0.1 and prints the address to open. Extra arguments: make run ARGS="--serve".
run: release
	$(RELEASE_BUILD)/shell/morvane $(ARGS)

test: build build-asan
	$(MAKE) --no-print-directory test-cpp test-ui test-e2e test-cpp-asan

test-cpp:
	ctest --test-dir $(DEV_BUILD) --output-on-failure -j $(JOBS)

# Reports also go to files, one per process: a worker or other child whose exit
# status no test looks at still fails the run when a sanitizer reported in it.
ASAN_REPORTS := $(CURDIR)/$(ASAN_BUILD)/sanitizer-reports
test-cpp-asan:
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:print_stacktrace=1:detect_leaks=1:log_path=$(ASAN_REPORTS)/asan \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(ASAN_REPORTS)/ubsan \
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(ASAN_JOBS); status=$$?; \
	if [ -n "$$(ls -A $(ASAN_REPORTS))" ]; then cat $(ASAN_REPORTS)/*; echo "Sanitizer reports above"; status=1; fi; \
	exit $$status

test-ui:
	cd ui && npm test --silent

test-e2e:
	MORVANE_BIN=$(CURDIR)/$(DEV_BUILD)/shell/morvane node --test --test-concurrency=1 tests/e2e/

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BUILD_TESTS=OFF -DMORVANE_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	bench/run-all build/bench

clean:
	rm -rf build
