# The two commands a newcomer needs: `make run` and `make test`. Each installs the
# Debian packages the project needs, configures, builds, then runs or tests.

BUILD      ?= build
ASAN_BUILD ?= build-asan
NULL_BUILD ?= build-null
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
# Warnings are errors in CI; locally they stay warnings.
WERROR     ?= $(if $(CI),ON,OFF)
# The sanitizer configuration runs in CI, or locally with `make test SANITIZE=1`.
SANITIZE   ?= $(if $(CI),1,)
CMAKE_ARGS ?=

.PHONY: all deps configure build run test test-asan fuzz-smoke null-platform bench fuzz lint clean

all: build

deps:
	@bash tools/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -G Ninja -DQUENLO_WERROR=$(WERROR) $(CMAKE_ARGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash tools/run-demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory fuzz-smoke
	@if [ -n "$(SANITIZE)" ]; then $(MAKE) --no-print-directory test-asan; fi

# The libFuzzer targets, built with clang in their own tree (QUENLO_FUZZ) and each run for
# a few seconds on its seed corpus: a target that no longer builds or crashes at once
# fails `make test`. `make fuzz` is the long run, in the same tree.
fuzz-smoke: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQUENLO_FUZZ=ON -DQUENLO_FUZZ_SECONDS=3 $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target quenlo_fuzz
	cd $(FUZZ_BUILD) && ctest --output-on-failure -L fuzz-smoke --timeout 600

# Unit and conformance tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENLO_SANITIZE=ON \
	  -DQUENLO_WERROR=$(WERROR) -DQUENLO_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS) -L unit --timeout 600

# The subsystems and the application built and linked against the stub backend
# (platform/null/) alone; the program it makes reports that it cannot start.
null-platform: deps
	cmake -S . -B $(NULL_BUILD) -G Ninja -DQUENLO_PLATFORM=null -DQUENLO_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(NULL_BUILD) -j $(JOBS) --target quenlo-null
	@out=$$($(NULL_BUILD)/bin/quenlo-null 2>&1); status=$$?; \
	  if [ $$status -ne 101 ] || [ "$$out" != "Quenlo failed to start: no desktop: not available on this platform" ]; then \
	    echo "quenlo-null: unexpected exit status $$status: $$out"; exit 1; fi; \
	  echo "quenlo-null: $$out"

bench: build
	@bash bench/run.sh $(BUILD)

fuzz: deps
	@bash tools/fuzz.sh

lint: build
	@bash tools/lint.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(NULL_BUILD) $(FUZZ_BUILD)
