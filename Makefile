# Top-level entry points.  Every target installs what is missing first.
JOBS      ?= $(shell nproc)
TEST_DIR  ?= build/test
REL_DIR   ?= build/release
BENCH_DIR ?= build/bench
CMAKE_GEN := -G Ninja

.PHONY: deps test test-long build run run-library bench clean

deps:
	scripts/install-deps

# Debug info, -O1, AddressSanitizer and UndefinedBehaviorSanitizer: the
# test tree (the nginx module with it), then the clang tree of the fuzz
# targets (scripts/run-fuzzers), then every test on as many jobs as cores,
# the slowest first (cmake/test-costs.txt until the tree has timings of its
# own).  Long tests run at a size that still shows their faults;
# `make test-long` runs them at full size (JV_TEST_LONG=1).
TEST_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1

test: deps
	cmake $(CMAKE_GEN) -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS="-O1 -g" -DCMAKE_CXX_FLAGS="-O1 -g" -DJV_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	JOBS=$(JOBS) scripts/run-fuzzers $(TEST_DIR)/fuzz 0
	$(TEST_ENV) ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

test-long:
	JV_TEST_LONG=1 $(MAKE) test

build: deps
	cmake $(CMAKE_GEN) -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(REL_DIR) -j $(JOBS)

# The main job: the node as a user meets it.  jstore, a small application
# (examples/backend/app.py) and nginx with the module, the default rule
# pack and block mode in front of it, on free loopback ports; every sample
# request of examples/requests/ is sent with curl and gives a line (status,
# whether the application saw it, attack types and points); then how many
# requests jstore holds.  Everything started is stopped again.
NODE_TARGETS := ngx_http_jorvane_module jstore rule_pack
run: deps
	cmake $(CMAKE_GEN) -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(REL_DIR) -j $(JOBS) --target $(NODE_TARGETS)
	@echo '$$ scripts/run-node'
	@scripts/run-node --build $(REL_DIR)

# The analysis library alone: the sample rule pack of examples/rules/ gives
# a verdict for every sample request of examples/requests/; then
# orvex-runner compiles the sample detection patterns of examples/ into one
# scanner and shows which sample lines match.
run-library: deps
	cmake $(CMAKE_GEN) -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(REL_DIR) -j $(JOBS) --target analyze orvex-runner
	@echo '$$ analyze $(REL_DIR)/examples/rules examples/requests'
	@$(REL_DIR)/examples/analyze $(REL_DIR)/examples/rules examples/requests
	@echo
	scripts/run-examples $(REL_DIR)/orvex/orvex-runner

# Every benchmark program under bench/ (optimised, benchmarks on), with
# one summary table at the end; BENCH_ARGS go to each program (for
# instance BENCH_ARGS=--benchmark_filter=Lookup).  Then the node under
# load: wrk against a real nginx with and without the module.
BENCH_ARGS ?=
bench: deps
	cmake $(CMAKE_GEN) -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DJV_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target benchmarks
	scripts/bench-summary $(BENCH_DIR)/bench $(BENCH_ARGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target ngx_http_jorvane_module rule_pack jstore
	bench/ngx_wrk_bench.py $(BENCH_DIR)

clean:
	rm -rf build
