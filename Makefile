# Entry points for people and CI. Every target first installs what is missing. `make help` lists
# the targets: a target's line ending in "## text" is listed with that text.
JOBS ?= 2
CMAKE_FLAGS ?=
# make test SANITIZE=1: the whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build directory of its own (cmake/sanitize.cmake).
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
CMAKE_FLAGS += -DVYXEL_SANITIZE=ON
export ASAN_OPTIONS ?= abort_on_error=0:detect_leaks=0:allow_user_segv_handler=1
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
# The instrumented programs are slower: the test harness's waits are stretched by this factor.
export VYXEL_TEST_TIME_SCALE ?= 3
endif
BUILD_DIR ?= build

.PHONY: all help deps configure build test bench run clean format format-check fuzz soak chip chip-bounds

all: build ## build everything (the default)

help: ## list the targets
	@echo "make TARGET [BUILD_DIR=build] [JOBS=2]"
	@grep -E '^[a-z-]+:.*## ' $(MAKEFILE_LIST) \
	  | sed -E 's/^([a-z-]+):.*## (.*)/  \1\t\2/' | expand -t 16

deps: ## install the Debian packages the build and the tests need (once)
	@./scripts/install-deps.sh

configure: deps ## configure the build directory (32-bit simulation, native host side)
	@test -f $(BUILD_DIR)/CMakeCache.txt || cmake -S . -B $(BUILD_DIR) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/sim-i386.cmake $(CMAKE_FLAGS)

build: configure ## build vyxel-sim, vyxel-host, every test and benchmark
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: build ## build and run every test (ctest)
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

bench: build ## run every benchmark and print the table of figures
	cmake --build $(BUILD_DIR) --target bench -j$(JOBS)

# Only the two programs (vyxel_host builds vyxel-sim first), quietly (the build's output only if it fails): the shell opens as soon
# as they are built.
run: configure ## build the two programs and open a shell on a simulated co-processor
	@echo "Building vyxel-sim and vyxel-host ..."
	@cmake --build $(BUILD_DIR) --target vyxel_host -j$(JOBS) >$(BUILD_DIR)/run-build.log 2>&1 \
	  || { cat $(BUILD_DIR)/run-build.log; exit 1; }
	@BUILD_DIR=$(BUILD_DIR) ./scripts/run.sh

# FUZZ_SECONDS=N for another time, FUZZ_TARGETS="name ..." for some targets only.
fuzz: deps ## run every fuzz target for FUZZ_SECONDS each (default 180), in build-fuzz
	@./scripts/fuzz.sh

# The long fault runs (bounded; they stop by themselves).
soak: build ## power cuts (SIGKILLs of vyxel-sim during writes) and link chaos
	@./scripts/soak.sh $(BUILD_DIR)

# The chip build: every firmware source compiled for the Cortex-M4F, then the report of code size,
# static RAM and each thread's worst-case stack (printed, and in $(CHIP_BUILD_DIR)/chip-report.json).
CHIP_BUILD_DIR ?= $(BUILD_DIR)/chip
chip: deps ## compile the firmware for the chip; print flash, RAM and every thread's stack bound
	@test -f $(CHIP_BUILD_DIR)/CMakeCache.txt || cmake -S . -B $(CHIP_BUILD_DIR) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/chip-cortex-m4.cmake
	@cmake --build $(CHIP_BUILD_DIR) -j$(JOBS) || { echo; \
	  echo "make chip failed. Warnings are errors. A firmware module sees only its own headers, those of"; \
	  echo "the modules on its DEPS line (firmware_module in its CMakeLists.txt) and the platform's"; \
	  echo "include/ folders: \"No such file or directory\" for a header of ours means a module missing"; \
	  echo "from DEPS; for a platform header, firmware code reaching into the simulation. The thread"; \
	  echo "table is targets/r5k/chip_threads.txt."; exit 1; }

chip-bounds: chip ## copy the chip build's stack bounds into the tree, where top shows them
	cp $(CHIP_BUILD_DIR)/chip_stack_bounds.inc applications/services/cli_commands_common/

clean: ## remove the build directory

	rm -rf $(BUILD_DIR)

format: deps ## format the C++ sources (clang-format, .clang-format)
	@./scripts/format.sh

format-check: deps ## fail, listing them, if any C++ source is not formatted
	@./scripts/format.sh --check
