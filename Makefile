# make run   - install what the program needs, build it, start a local node
# make test  - install what is missing, build (Release, clang ASan+UBSan with the fuzz targets, and clang
#              ThreadSanitizer for the node-process tests), run every test
# make tsan-test - only the ThreadSanitizer build and the node-process tests against it
.PHONY: all deps build asan tsan fuzz-build run test tsan-test bench fuzz clean

BUILD      ?= build
ASAN_BUILD ?= build-check
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
ARGS       ?=
# What the Release tree builds besides the program and the real-peer tests
# (make test turns both off: its unit tests run in the sanitizer tree, and the
# benchmarks build in their own tree under make bench).
TESTS      ?= ON
UNIT_TESTS ?= ON
BENCH      ?= ON
# The packages scripts/install-deps installs: "test" (everything) or "run"
# (what the program needs to build and run, all that make run asks for).
DEPS       ?= test
# Processes the sanitizer tree's ctest splits each test binary over (0: one a
# test case, for ctest -R by name; make test runs a few a binary).
TEST_SHARDS ?= 0
TSAN_PEERS ?=

# ccache keys on paths relative to the checkout, so a fresh clone in another
# folder reuses what an earlier build compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

all: build

deps:
	@scripts/install-deps $(DEPS)

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPELLUM_TESTS=$(TESTS) -DPELLUM_UNIT_TESTS=$(UNIT_TESTS) -DPELLUM_BENCH=$(BENCH) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The sanitizer tree: clang with ASan+UBSan and libFuzzer's coverage
# instrumentation, so the unit tests and the fuzz targets share one build.
# Unoptimised, with line tables only (enough for file:line in every report):
# the tree is built for the checks it runs, and at -O1 the instrumented
# coroutine code took twice as long to compile for tests that wait on timers
# and sockets far more than they compute.
asan: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O0 -gline-tables-only" \
	  -DPELLUM_FUZZ=ON -DPELLUM_BENCH=OFF -DPELLUM_TEST_SHARDS=$(TEST_SHARDS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# The thread checker's tree: clang with ThreadSanitizer, only the programs
# the node-process tests start (pellum-node). Unoptimised: clang 16 from -O1
# keeps the address of a thread_local across co_await, so an optimised build
# shares Asio's per-thread state between worker threads and the checker
# reports the compiler's fault instead of the program's (the configure step
# refuses such a build, cmake/coroutine-tls-probe.cpp). TSAN_PEERS: a built
# Release tree whose test peers (the flooding tool, the hostile yamux and
# Kademlia peers) the tests start instead of this tree's own; make test
# hands it build/.
tsan: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O0 -gline-tables-only" \
	  -DPELLUM_TSAN=ON -DPELLUM_UNIT_TESTS=OFF -DPELLUM_BENCH=OFF -DPELLUM_TEST_PEERS_FROM=$(TSAN_PEERS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target node_process_programs

fuzz-build: asan

# The program alone: no test or benchmark binary, so none of their packages
# (clang, Chromium, wrk, faketime, GoogleTest, Node.js) is installed first.
run: DEPS = run
run: TESTS = OFF
run: UNIT_TESTS = OFF
run: BENCH = OFF
run: build
	@scripts/run-local $(ARGS)

test:
	@scripts/test

tsan-test: tsan
	@scripts/tsan-test $(TSAN_BUILD)

bench: deps
	@scripts/bench

fuzz: fuzz-build
	@scripts/fuzz $(ASAN_BUILD)/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
