# make run   installs what is missing, builds and starts Morvane
# make test  installs what is missing, builds and runs every test
SHELL := /bin/bash
export PATH := $(CURDIR)/.tools/node_modules/.bin:$(PATH)
# ccache hits across clones in other folders: paths below this folder are
# hashed relative to it, and the working directory is not hashed.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# The sanitized test build and the release build together outgrow the default.
export CCACHE_MAXSIZE ?= 20G
# Headers generated during the build (the schemas' code) are new when the
# units that include them compile: ccache caches those units only when told to.
export CCACHE_SLOPPINESS ?= time_macros,include_file_mtime,include_file_ctime

DEV_BUILD := build/dev
# The build that `make test` tests: AddressSanitizer and UndefinedBehaviorSanitizer.
TEST_BUILD := build/test
RELEASE_BUILD := build/release
JOBS ?= $(shell nproc)
# Sanitized tests use several times the memory of plain ones.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 6 ? 6 : n )))
# Many C++ tests spend their time waiting on a fake that never answers (its
# time-out cut short), so they run two to a core, within the same cap.
CTEST_JOBS ?= $(shell n=$$(nproc); echo $$(( 2 * n > 6 ? 6 : 2 * n )))

.PHONY: all deps deps-test build build-test release run test test-cpp test-ui test-e2e bench clean

all: build

# What building and running need.
deps:
	@scripts/install-deps

# That, and what the tests need (their servers, Chromium, Xvfb, GoogleTest).
deps-test:
	@scripts/install-deps --test

# Development build, with the tests, unsanitized.
build: deps-test
	cmake -S . -B $(DEV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_DEVELOPMENT=ON -DMORVANE_BUILD_TESTS=ON
	cmake --build $(DEV_BUILD) -j $(JOBS)

# The test build: every target (the worker embedded in the shell too) with the
# sanitizers, line tables only for their reports.
build-test: deps-test
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_DEVELOPMENT=ON -DMORVANE_BUILD_TESTS=ON -DMORVANE_SANITIZE=ON -DMORVANE_UNITY_BUILD=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_DEVELOPMENT=OFF -DMORVANE_BUILD_TESTS=OFF -DMORVANE_UNITY_BUILD=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Opens the window where a display exists; otherwise serves the interface on
# 127.0.0.1 and prints the address to open. Extra arguments: make run ARGS="--serve".
run: release
	$(RELEASE_BUILD)/shell/morvane $(ARGS)

# Sanitizer reports go to files, one per process: a worker, a shell under a
# browser scenario or another child whose exit status no test looks at still
# fails the run when a sanitizer reported in it.
SANITIZER_REPORTS := $(CURDIR)/$(TEST_BUILD)/sanitizer-reports
SANITIZER_ENV := ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:print_stacktrace=1:detect_leaks=1:log_path=$(SANITIZER_REPORTS)/asan \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(SANITIZER_REPORTS)/ubsan

# Every suite runs, then the run fails if any failed or a sanitizer reported.
test: build-test
	@rm -rf $(SANITIZER_REPORTS) && mkdir -p $(SANITIZER_REPORTS)
	@status=0; \
	for suite in test-cpp test-ui test-e2e; do \
	  start=$$(date +%s); \
	  $(MAKE) --no-print-directory $$suite || status=1; \
	  echo "$$suite took $$(( $$(date +%s) - start )) s"; \
	done; \
	if [ -n "$$(ls -A $(SANITIZER_REPORTS))" ]; then cat $(SANITIZER_REPORTS)/*; echo "Sanitizer reports above"; status=1; fi; \
	exit $$status

test-cpp:
	@mkdir -p $(SANITIZER_REPORTS)
	$(SANITIZER_ENV) ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(CTEST_JOBS)

# npm test lints and type-checks side by side (each a single process), then
# runs the unit tests.
test-ui:
	cd ui && npm test --silent

# The scenarios run several at once, each with its own data directory and
# ports; those whose header says "Runs alone" run afterwards, one at a time.
E2E_ALONE = $(shell grep -l '^// Runs alone' tests/e2e/*.test.mjs)
E2E_TOGETHER = $(filter-out $(E2E_ALONE),$(wildcard tests/e2e/*.test.mjs))
E2E_NODE = $(SANITIZER_ENV) MORVANE_BIN=$(CURDIR)/$(TEST_BUILD)/shell/morvane node --test
test-e2e:
	@mkdir -p $(SANITIZER_REPORTS)
	@status=0; \
	$(E2E_NODE) --test-concurrency=$(TEST_JOBS) $(E2E_TOGETHER) || status=1; \
	$(if $(E2E_ALONE),$(E2E_NODE) --test-concurrency=1 $(E2E_ALONE) || status=1;) \
	exit $$status

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BUILD_TESTS=OFF -DMORVANE_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	bench/run-all build/bench

clean:
	rm -rf build
