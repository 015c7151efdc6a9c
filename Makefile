BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3

.PHONY: all deps configure build test ctest pytest demo bench clean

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

clean:
	rm -rf $(BUILD_DIR)
