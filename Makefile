# Entry points for people and CI. Every target first installs what is missing.
JOBS ?= 2
CMAKE_FLAGS ?=
# make test SANITIZE=1: the whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build directory of its own (cmake/sanitize.cmake).
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
CMAKE_FLAGS += -DVYXEL_SANITIZE=ON
export ASAN_OPTIONS ?= abort_on_error=0:detect_leaks=0:allow_user_segv_handler=1
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
endif
BUILD_DIR ?= build

.PHONY: all deps configure build test bench run clean format fuzz soak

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

# Every fuzz target for FUZZ_SECONDS each (default 180; FUZZ_TARGETS="name ..." for some).
fuzz: deps
	@./scripts/fuzz.sh

# The long fault runs: power cuts and link chaos (bounded; they stop by themselves).
soak: build
	@./scripts/soak.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

format:
	find lib targets applications platform host tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i
