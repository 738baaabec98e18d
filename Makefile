# Front door: `make demo` and `make test` set everything up on a fresh machine.
BUILD  ?= build
JOBS   ?= $(shell nproc)
PYTHON ?= /usr/bin/python3
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DZAV_WERROR=ON
endif
PYENV  = PYTHONPATH=$(CURDIR)/$(BUILD)/python
# The Python tests run in parallel processes (each test keeps its own ports,
# folders and servers); at most four, so a small machine is not swamped.
PYTEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 4 ] && n=4; echo $$n)
PYTEST = $(PYENV) $(PYTHON) -m pytest -q -p no:cacheprovider -n $(PYTEST_JOBS)
# The stubs as a type checker sees them: the examples under --strict, and the
# stubs against the built module.
MYPY   = MYPYPATH=$(CURDIR)/$(BUILD)/python MYPY_CACHE_DIR=$(CURDIR)/$(BUILD)/mypy-cache $(PYTHON) -m mypy
STUBTEST = $(PYENV) MYPY_CACHE_DIR=$(CURDIR)/$(BUILD)/mypy-cache $(PYTHON) -m mypy.stubtest

.PHONY: setup configure build test demo bench asan tsan clang fuzz fuzz-smoke clean build-report build-nounity

setup:
	@scripts/bootstrap

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600
	$(PYTEST) python/tests
	$(MYPY) --strict examples
	$(STUBTEST) zav --allowlist python/stubtest_allowlist.txt

# What the last build cost: CPU seconds, wall time and the slowest objects.
build-report:
	@scripts/build-report $(BUILD)

# Every file built on its own includes, without the unity batches: shows that
# no file leans on what a neighbour in its batch included. Not part of CI.
build-nounity: setup
	@cmake -S . -B build-nounity -G Ninja -DZAV_UNITY=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-nounity -j $(JOBS)

# Only the Python module and what it links, not the test binaries.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target _zav zav_python_package
	$(PYENV) $(PYTHON) examples/quickstart.py

# Benchmarks print ours beside the floor or peer of the same run; medians of
# three, pinned to two cores. The Python ones use the module built here. The
# mesh ones start their peer servers (nats-server, a gRPC echo service)
# themselves on free loopback ports.
BENCH_CPUS ?= 0,1
BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

bench:
	@scripts/bootstrap --bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DZAV_BENCH=ON -DZAV_TESTS=OFF -DZAV_PYTHON=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target zav_bench _zav zav_python_package
	taskset -c $(BENCH_CPUS) build-bench/bench/zav_bench $(BENCH_ARGS)
	for f in bench/python/*_bench.py; do \
	  PYTHONPATH=$(CURDIR)/build-bench/python taskset -c $(BENCH_CPUS) $(PYTHON) $$f || exit 1; done

# Sanitizer builds run the native tests; they are not part of CI.
asan tsan: setup
	@cmake -S . -B build-$@ -G Ninja -DZAV_SANITIZE=$(if $(filter asan,$@),address,thread) \
	  -DZAV_PYTHON=OFF >/dev/null
	cmake --build build-$@ -j $(JOBS)
	$(if $(filter tsan,$@),TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1",ASAN_OPTIONS="detect_leaks=1") \
	  ctest --test-dir build-$@ -j $(JOBS) --output-on-failure --timeout 900

# The tree built and tested with clang 16, and the libFuzzer harnesses of
# fuzz/ run for FUZZ_SECONDS each (fuzz-smoke: a few seconds each). None of
# these is part of CI.
CLANG_ENV = CC=clang-16 CXX=clang++-16
FUZZ_SECONDS ?= 60

clang:
	@scripts/bootstrap --clang
	@$(CLANG_ENV) cmake -S . -B build-clang -G Ninja -DZAV_PYTHON=OFF >/dev/null
	cmake --build build-clang -j $(JOBS)
	ctest --test-dir build-clang -j $(JOBS) --output-on-failure --timeout 600

fuzz fuzz-smoke:
	@scripts/bootstrap --clang
	@$(CLANG_ENV) cmake -S . -B build-fuzz -G Ninja -DZAV_FUZZ=ON -DZAV_TESTS=OFF -DZAV_PYTHON=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target zav_fuzzers
	scripts/fuzz build-fuzz $(if $(filter fuzz-smoke,$@),5,$(FUZZ_SECONDS))

clean:
	rm -rf $(BUILD) build-bench build-asan build-tsan build-clang build-fuzz build-nounity
