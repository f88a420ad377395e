# Two entry points for a fresh machine:
#   make run   - install missing packages, build, start the server on the sample world
#   make test  - the same set-up, then build and run the whole suite through ctest
# Options: BUILD=<dir> (build directory), SANITIZE=1 (AddressSanitizer and
# UndefinedBehaviorSanitizer), WERROR=1 (build warnings are errors), JOBS=<n>
# (parallel build jobs), BUILD_TYPE=<type> (CMake build type: RelWithDebInfo,
# the default, Release or Debug), WORLD=<dir> (the live world of make run),
# LOCK_STATS=1 (the game lock's and the scheduler's counters, written at exit),
# FUZZ_COVERAGE=1 (clang, the fuzz targets as libFuzzer programs without the
# sanitizers: the build tools/fuzzcoverage.sh measures).
#   make fuzz  - the sanitizer build (clang), then every fuzz target for
#                FUZZ_SECONDS each, all at once; FUZZ_TARGETS=<names> for some

BUILD ?= build
SANITIZE ?= 0
LOCK_STATS ?= 0
FUZZ_COVERAGE ?= 0
WERROR ?= 0
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
# Always passed, so that a build directory configured once with another type
# goes back to the default when the option is left out.
BUILD_TYPE ?= RelWithDebInfo
# The live world: make run copies the sample world (config.lua and data/)
# here on its first run and serves it from here, so the checkout stays as it
# is and what players do lasts between runs. Delete it to start afresh.
WORLD ?= world

# Make's own "Entering directory" lines stay out of the console.
MAKEFLAGS += --no-print-directory

# The sanitizer build is compiled by clang, whose libFuzzer makes the same
# build the fuzzing build.
FUZZ_BUILD ?= build-sanitize
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?=
CLANG := $(filter 1,$(SANITIZE) $(FUZZ_COVERAGE))
COMPILER := $(if $(CLANG),-DCMAKE_CXX_COMPILER=clang++)

CMAKE_FLAGS := $(COMPILER) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQM_SANITIZE=$(if $(filter 1,$(SANITIZE)),ON,OFF) -DQM_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF) -DQM_LOCK_STATS=$(if $(filter 1,$(LOCK_STATS)),ON,OFF) -DQM_FUZZ_COVERAGE=$(if $(filter 1,$(FUZZ_COVERAGE)),ON,OFF)

.PHONY: all deps configure build run test fuzz clean

all: build

deps:
	@sh tools/install-deps.sh

configure: deps
	@if [ -n "$(CLANG)" ] && [ -f $(BUILD)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' $(BUILD)/CMakeCache.txt; then \
		echo "$(BUILD) was configured for another compiler: configuring it afresh for clang"; \
		rm -rf $(BUILD)/CMakeCache.txt $(BUILD)/CMakeFiles; \
	fi
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) > /dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the server needs: the binary and the compiled sample data.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quellmark sample_items sample_map
	@if [ ! -e $(WORLD) ]; then \
		mkdir -p $(WORLD) && cp -R config.lua data $(WORLD)/ && \
		echo "New live world in $(WORLD)/, copied from config.lua and data/ (delete it to start afresh)."; \
	fi
	@cd $(WORLD) && exec $(abspath $(BUILD))/quellmark

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz:
	@$(MAKE) build BUILD=$(FUZZ_BUILD) SANITIZE=1
	@sh tools/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-*
