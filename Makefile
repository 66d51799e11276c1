# The two commands of the README. Both install what they need from Debian first.
#   make run    build and start Kavren Vuvo
#   make test   build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
# Warnings fail the build in CI, where the compiler is known.
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

.PHONY: all build run test clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREN_WERROR=$(WERROR) $(CMAKE_FLAGS)

build:
	@scripts/install-deps.sh build
	@$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only the program: a DJ who wants to play should not wait for the test suite to compile.
run:
	@scripts/install-deps.sh build
	@$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kavren-vuvo
	$(BUILD)/kavren-vuvo $(ARGS)

test:
	@scripts/install-deps.sh all
	@$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-tests.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-*
