# Two entry points for a fresh machine:
#   make run   - install missing packages, build, start the server on the sample world
#   make test  - the same set-up, then build and run the whole suite through ctest
# Options: BUILD=<dir> (build directory), SANITIZE=1 (AddressSanitizer and
# UndefinedBehaviorSanitizer), WERROR=1 (build warnings are errors).

BUILD ?= build
SANITIZE ?= 0
WERROR ?= 0
JOBS ?= $(shell nproc 2>/dev/null || echo 4)

CMAKE_FLAGS := -DQM_SANITIZE=$(if $(filter 1,$(SANITIZE)),ON,OFF) -DQM_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)

.PHONY: all deps build run test clean

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quellmark

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-*
