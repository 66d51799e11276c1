# The two commands of the README. Both install what they need from Debian first.
#   make run    build and start Kavren Vuvo
#   make test   build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
# Warnings fail the build in CI, where the compiler is known.
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

.PHONY: all deps build run test clean

all: build

deps:
	@scripts/install-deps.sh all

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREN_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/kavren-vuvo $(ARGS)

test: build
	scripts/run-tests.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-*
