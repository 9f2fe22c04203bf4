# What a person types: make demo, make test, make sanitize, make bench.
PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
# plyra fit's nonlinear least squares.
PACKAGES += libceres-dev
# The HTML report inlines a chart library from the npm registry (package.json, package-lock.json):
# Node.js and npm install it; Debian's nodejs carries npm only in some builds, else it is a package
# of its own.
PACKAGES += nodejs $(if $(shell command -v npm),,npm)
# The report's rendering test opens it in headless Chromium.
TEST_PACKAGES := chromium
# plyra sweep's Dask test runs a scheduler and two workers of Debian's Dask distributed.
TEST_PACKAGES += python3-distributed
# Only the fuzz targets need clang and its libFuzzer runtime.
FUZZ_PACKAGES := clang libclang-rt-14-dev
JOBS ?= $(shell nproc)
# The test binaries that hold the concurrency suites (*Concurrency), which make sanitize runs under
# the thread sanitizer.
CONCURRENCY_TESTS := workitems_tests driver_tests sim_tests
# make stress: the concurrency suites repeated this often on this many processes at once, under
# each sanitizer (CI runs it as it stands).
STRESS_REPEAT ?= 50
STRESS_PROCESSES ?= 4
# make fuzz: every fuzz target runs this long (seconds), one after the other (CI: 20).
FUZZ_SECONDS ?= 60
# make fuzz: one input that takes longer than this (seconds) is a crash (a hang); every target's
# inputs finish well within a second.
FUZZ_INPUT_SECONDS ?= 25
FUZZ_TARGETS := etrm_fuzz trt_fuzz art_fuzz ioctl_fuzz scenario_fuzz json_reader_fuzz trace_fuzz

.PHONY: all deps test-deps fuzz-deps build demo test sanitize stress bench fuzz install clean

all: build

# Installs the Debian packages given, only when something is missing: as root with apt-get,
# otherwise it prints the exact command to run.
define install-missing
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing missing packages:" $$missing; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	  else \
	    echo "Missing packages. Install them with:"; \
	    echo "  sudo apt-get update && sudo apt-get install -y $$missing"; \
	    exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install-missing,$(PACKAGES))
	@if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then \
	  echo "Installing the report's npm packages (npm ci)"; npm ci --no-audit --no-fund; \
	fi

# The packages only the tests need.
test-deps:
	$(call install-missing,$(TEST_PACKAGES))

# The packages of the fuzz build.
fuzz-deps:
	$(call install-missing,$(FUZZ_PACKAGES))

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build test-deps
	ctest --preset default -j $(JOBS)

# The built-in laptop platform, told in words.
demo: build
	./build/default/tools/plyra demo

sanitize: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(CONCURRENCY_TESTS)
	ctest --preset tsan -j $(JOBS)

# The concurrency suites (*Concurrency*) repeated on several processes at once, under the thread
# sanitizer and then the address sanitizer: a race that shows once in hundreds of runs shows here.
stress: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(CONCURRENCY_TESTS)
	tests/stress/run_concurrency.sh build/tsan $(STRESS_REPEAT) $(STRESS_PROCESSES) $(CONCURRENCY_TESTS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target $(CONCURRENCY_TESTS)
	tests/stress/run_concurrency.sh build/asan $(STRESS_REPEAT) $(STRESS_PROCESSES) $(CONCURRENCY_TESTS)

# The benchmarks, in this order (bench_workitems last: its placements take longest); sweep is
# bench/sweep.sh, plyra sweep's points per second against a single run's rate times the processors.
BENCHMARKS := bench_notify bench_closed_loop bench_integrators bench_scenario sweep bench_workitems
# Where make bench keeps each benchmark's output.
BENCH_OUTPUT := build/default/bench/output
# Each benchmark ends with its ratio lines (README, "Benchmarks"): a time over the bare two-thread
# handoff's measured in the same run (" ratio "), a real-time factor ("x real time"), a placement
# left unmeasured ("Placement NAME: "). make bench runs them in turn, showing their output as it
# comes, and ends with those lines of every benchmark gathered under "Ratios".
bench: build
	@mkdir -p $(BENCH_OUTPUT)
	@for b in $(BENCHMARKS); do \
	  echo "== $$b"; \
	  case "$$b" in sweep) run="bench/sweep.sh build/default/tools/plyra";; *) run="./build/default/bench/$$b";; esac; \
	  { $$run; echo $$? >$(BENCH_OUTPUT)/$$b.status; } | tee $(BENCH_OUTPUT)/$$b.txt; \
	  [ "$$(cat $(BENCH_OUTPUT)/$$b.status)" = 0 ] || { echo "$$b failed" >&2; exit 1; }; \
	done
	@echo; echo "Ratios ($$(nproc) processors):"
	@for b in $(BENCHMARKS); do grep -E ' ratio |x real time|^Placement [a-z]+: ' $(BENCH_OUTPUT)/$$b.txt | sed 's/^/  /'; done

# Builds the libFuzzer targets (clang++, address and undefined-behaviour sanitizers) and runs each
# for FUZZ_SECONDS from its seed corpus in fuzz/corpus/<target>/ (scenario_fuzz and json_reader_fuzz
# also from every scenario and expectations file in tests/scenarios/, with the dictionary
# fuzz/<target>.dict when there is one; json_reader_fuzz uses scenario_fuzz's). New inputs go to build/fuzz/corpus/<target>/, crashes to build/fuzz/artifacts/;
# the committed seeds stay as they are. A target that crashes, on a seed or on a new input, fails.
# Each target's inputs grow up to the longest input its format needs (-max_len; libFuzzer's own
# default is the longest seed): a scenario or a JSON text 256 KiB, past the loader's 65,535-byte
# limit on a firmware string or buffer even for a buffer written in hexadecimal (two characters a
# byte) and past its 32,767-character limit on a link written as \u escapes (six bytes a
# character), with room for the scenario around them (the 16 MiB file limit is far past every
# value limit, and longer inputs only slow every mutation); an I/O control request its whole
# layout with the largest input buffer, 4,106 bytes; an evaluation output of the table parsers
# 4 KiB, past every fixed-size field of a parsed entry and with room for tens of entries. A target
# not named here keeps libFuzzer's default.
fuzz: deps fuzz-deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  seeds="fuzz/corpus/$$t"; case "$$t" in scenario_fuzz|json_reader_fuzz) seeds="$$seeds tests/scenarios";; esac; \
	  dict=""; [ -f "fuzz/$$t.dict" ] && dict="-dict=fuzz/$$t.dict"; [ "$$t" = json_reader_fuzz ] && dict="-dict=fuzz/scenario_fuzz.dict"; \
	  len=""; case "$$t" in scenario_fuzz|json_reader_fuzz|trace_fuzz) len=-max_len=262144;; ioctl_fuzz) len=-max_len=4106;; \
	    etrm_fuzz|trt_fuzz|art_fuzz) len=-max_len=4096;; esac; \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/artifacts && \
	  echo "== $$t ($(FUZZ_SECONDS) s)" && \
	  ./build/fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=$(FUZZ_INPUT_SECONDS) -print_final_stats=1 $$len $$dict \
	    -artifact_prefix=build/fuzz/artifacts/$$t- build/fuzz/corpus/$$t $$seeds || exit 1; \
	done

# Installs plyra (one binary; the shared libraries it links come from the Debian packages above)
# into PREFIX/bin.
PREFIX ?= /usr/local
install: build
	cmake --install build/default --prefix "$(PREFIX)"

clean:
	rm -rf build
