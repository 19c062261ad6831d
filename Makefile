# Entry points for people and CI. Every target first installs what is missing.
BUILD_DIR ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench run clean format chip chip-bounds

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@test -f $(BUILD_DIR)/CMakeCache.txt || cmake -S . -B $(BUILD_DIR) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/sim-i386.cmake $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

bench: build
	cmake --build $(BUILD_DIR) --target bench -j$(JOBS)

# Only the two programs (vyxel_host builds vyxel-sim first), quietly (the build's output only if it fails): the shell opens as soon
# as they are built.
run: configure
	@echo "Building vyxel-sim and vyxel-host ..."
	@cmake --build $(BUILD_DIR) --target vyxel_host -j$(JOBS) >$(BUILD_DIR)/run-build.log 2>&1 \
	  || { cat $(BUILD_DIR)/run-build.log; exit 1; }
	@./scripts/run.sh

# The chip build: every firmware source compiled for the Cortex-M4F, then the report of code size,
# static RAM and each thread's worst-case stack (printed, and in $(CHIP_BUILD_DIR)/chip-report.json).
CHIP_BUILD_DIR ?= $(BUILD_DIR)/chip
chip: deps
	@test -f $(CHIP_BUILD_DIR)/CMakeCache.txt || cmake -S . -B $(CHIP_BUILD_DIR) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/chip-cortex-m4.cmake
	cmake --build $(CHIP_BUILD_DIR) -j$(JOBS)

# Copies the chip build's stack bounds into the tree, where `top` shows them.
chip-bounds: chip
	cp $(CHIP_BUILD_DIR)/chip_stack_bounds.inc applications/services/cli_commands_common/

clean:
	rm -rf $(BUILD_DIR)

format:
	find lib targets applications platform host tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i
