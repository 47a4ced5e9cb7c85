# The two commands of the README:
#   make run   installs what is missing, builds the editor (only the targets
#              it needs, not the tests and benchmarks) and starts it, saying
#              what it does at each step
#   make test  installs what is missing, checks the formatting of every
#              tracked source, builds and runs every test (a normal build,
#              then an AddressSanitizer/UBSan build with the fuzz corpora
#              replayed, then the image store's tests under ThreadSanitizer);
#              every build treats warnings as errors; at the end it prints
#              the wall time of each phase (format, normal, sanitizers, TSan)
#              and the ten slowest tests of the run
JOBS  ?= $(shell nproc)
BUILD ?= build
SAN   ?= build-san
TSAN  ?= build-tsan
FUZZ  ?= build-fuzz
FUZZ_SECONDS ?= 60
# Each step of make test appends "<phase>:<step> <seconds>" here, and each
# test "<phase> <seconds> <name>" to $(TIMES).tests (scripts/phase-time).
TIMES ?= $(BUILD)/make-test-times.txt
TIMED  = scripts/phase-time $(TIMES)
# For a CTest run, started in the build folder.
TIMED_TESTS = $(abspath scripts/phase-time) --tests $(abspath $(TIMES))

.PHONY: deps configure build run test test-main test-san test-tsan fuzz bench clean format format-check

deps:
	@echo "== Checking the Debian packages the build needs (scripts/install-deps)"
	@scripts/install-deps

# Optimised, with line tables and function names for backtraces and
# profiles (-g1): full debug information made the build a third slower.
RELFLAGS = -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

configure: deps
	@echo "== Configuring the build in $(BUILD)/ (CMake, Ninja)"
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(RELFLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the editor and what it links, nothing else (make build or make test
# build every test and benchmark too).
run: configure
	@echo "== Building the editor KwVtFe32 in $(BUILD)/ (its own targets only)"
	@cmake --build $(BUILD) -j $(JOBS) --target KwVtFe32
	@echo "== Starting $(BUILD)/app/KwVtFe32 $(ARGS)"
	@exec $(BUILD)/app/KwVtFe32 $(ARGS)

test-main: configure
	@$(TIMED) normal:build cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && $(TIMED_TESTS) normal:tests ctest --output-on-failure -j $(JOBS)

# The sanitizers' build is optimised a little (-O1 keeps every check and
# runs several times faster than -O0; asserts stay on) with line tables only
# for the reports. It replays each fuzz corpus once, which needs no coverage
# instrumentation outside the fuzz targets' own sources (make fuzz has it all).
test-san: deps
	@CC=clang CXX=clang++ cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
	  -DKW_SANITIZE=ON -DKW_FUZZ=ON -DKW_FUZZ_COVERAGE=OFF -DKW_BUILD_APP=OFF -DKW_BUILD_BENCH=OFF >/dev/null
	@$(TIMED) sanitizers:build cmake --build $(SAN) -j $(JOBS)
	cd $(SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(TIMED_TESTS) sanitizers:tests ctest --output-on-failure -j $(JOBS)

# The image store's tests under ThreadSanitizer: chunks are opened on worker
# threads, and every race there would cost data.
test-tsan: deps
	@CC=clang CXX=clang++ cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(RELFLAGS) -DKW_TSAN=ON -DKW_BUILD_APP=OFF -DKW_BUILD_BENCH=OFF >/dev/null
	@$(TIMED) TSan:build cmake --build $(TSAN) -j $(JOBS) --target tests/imagestore/all
	cd $(TSAN)/tests/imagestore && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(TIMED_TESTS) TSan:tests ctest --output-on-failure -j $(JOBS)

# The phases one after the other; the times of those that ran, and the ten
# slowest tests, are printed whether or not one failed.
test:
	@rm -f $(TIMES) $(TIMES).tests; rc=0; \
	for phase in format-check test-main test-san test-tsan; do \
	  $(MAKE) --no-print-directory $$phase || { rc=$$?; break; }; \
	done; \
	scripts/phase-time --report $(TIMES); exit $$rc

# Not part of make test: fuzzes every target for FUZZ_SECONDS (optimised,
# ASan+UBSan), one core each, seeded from tests/fuzz/corpus/; prints runs per
# second and findings per target, keeps new inputs under $(FUZZ)/fuzz-scratch/
# and merges those that add coverage into the corpora (commit them). Choose
# targets with FUZZ_TARGETS="fuzz_a fuzz_b"; FUZZ_JOBS=1 FUZZ_CORES=3 runs
# them one at a time on core 3 (see tests/fuzz/run_fuzz.sh).
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKW_SANITIZE=ON -DKW_FUZZ=ON -DKW_FUZZ_COVERAGE=ON -DKW_BUILD_APP=OFF -DKW_BUILD_BENCH=OFF >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target tests/fuzz/all
	FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run_fuzz.sh $(FUZZ) $(FUZZ_TARGETS)

bench: build
	@for b in $(BUILD)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done; true

format:
	@git ls-files '*.cpp' '*.h' | xargs -r clang-format -i

# Every tracked source must be as clang-format leaves it (make format fixes it).
format-check: deps
	@$(TIMED) format sh -c "git ls-files '*.cpp' '*.h' | xargs -r -P $(JOBS) -n 40 clang-format --dry-run -Werror"

clean:
	rm -rf $(BUILD) $(SAN) $(TSAN) $(FUZZ)
