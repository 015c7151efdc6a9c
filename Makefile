BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3

.PHONY: all deps configure build test ctest pytest demo bench fuzz clean clang sanitize

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

ctest: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# pytest exits with 5 when it collects no tests; that is not a failure.
pytest: build
	OSTREL_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q python/tests; \
	  rc=$$?; if [ $$rc -eq 5 ]; then echo "pytest: no tests collected"; rc=0; fi; exit $$rc

test: ctest pytest

# A synthetic drive through ostrel: trajectory error, time per scan, and a plot and CSV of the
# poses under $(BUILD_DIR)/demo/.
demo: build
	scripts/install-deps demo
	$(PYTHON) tools/demo/demo.py --build-dir $(abspath $(BUILD_DIR))

# End-to-end replay of cached synthetic sequences, the stage breakdown, the kernel and decoding
# benchmarks, a summary table and output digests.
bench: build
	$(PYTHON) bench/replay/replay_bench.py --build-dir $(abspath $(BUILD_DIR))

# The synchroniser's oracle fuzz: random faults of the stamps under random arrival orders, each
# case's frames checked against a model of the clean stream and against the other orders.
# `make fuzz SEED=1 CASES=100000`; a failing case prints its seed, which reruns it alone.
SEED ?= 1
CASES ?= 100000
fuzz: build
	$(BUILD_DIR)/tovara/sync_fuzz --seed $(SEED) --cases $(CASES) --jobs $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

# clang 14 builds, each in its own folder and not run in CI. `make clang` compiles the whole
# tree with clang and fails on any warning. `make sanitize` builds it instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs CTest (leak detection on) and
# pytest against the instrumented module. The interpreter is not instrumented: it preloads the
# sanitizer runtime, allocates every object with malloc (so that a reference the module drops
# too early is caught when used) and leaves its own allocations at exit unreported.
# Instrumented code runs several times slower: its tests get three times the usual timeout.
CLANG_CXX := clang++-14
CLANG_BUILD_DIR ?= build-clang
SANITIZE_BUILD_DIR ?= build-sanitize
SANITIZE_ENV := UBSAN_OPTIONS=print_stacktrace=1 ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer

clang:
	scripts/install-deps sanitize
	cmake -S . -B $(CLANG_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_CXX_COMPILER=$(CLANG_CXX) \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(CLANG_BUILD_DIR) -j $(JOBS)

sanitize:
	scripts/install-deps sanitize
	cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=$(CLANG_CXX) \
	  -DOSTREL_SANITIZE=ON
	$(SANITIZE_ENV) cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	$(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(SANITIZE_BUILD_DIR) --output-on-failure -j $(JOBS)
	$(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc LD_PRELOAD=$$($(CLANG_CXX) -print-file-name=libclang_rt.asan-x86_64.so) \
	  OSTREL_BUILD_DIR=$(abspath $(SANITIZE_BUILD_DIR)) $(PYTHON) -m pytest -q -o timeout=900 python/tests
