# The sanitizer builds, for the firmware project (32-bit) and the host project (native) alike.
#
# VYXEL_SANITIZE (make test SANITIZE=1, build directory build-sanitize): every program of the
# suite, firmware, simulation and host side, with AddressSanitizer and UndefinedBehaviorSanitizer.
# The firmware heap poisons its free blocks for AddressSanitizer (lib/qoro/core/memmgr.cpp), so a
# use after free inside it is caught too.
#
# VYXEL_FUZZ (make fuzz, build directory build-fuzz, clang): the same sanitizers plus libFuzzer's
# coverage instrumentation; the fuzz targets link libFuzzer (cmake/fuzz.cmake).
option(VYXEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VYXEL_FUZZ "Build the fuzz targets with libFuzzer (clang), with the sanitizers" OFF)

if(VYXEL_SANITIZE OR VYXEL_FUZZ)
  set(VYXEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer)
  if(VYXEL_FUZZ)
    list(APPEND VYXEL_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
  endif()
  add_compile_options(${VYXEL_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
  # The top-level build hands the same choice to the host project it builds.
  set(VYXEL_HOST_CMAKE_ARGS -DVYXEL_SANITIZE=${VYXEL_SANITIZE} -DVYXEL_FUZZ=${VYXEL_FUZZ})
endif()

# Warnings stay errors in the ordinary build; the instrumented builds (another compiler, other
# inlining) only report them. Called at the end of a project's list file: appends -Wno-error to
# every compiled target of `dir` and the directories below it.
function(vyxel_sanitize_relax_warnings dir)
  if(NOT (VYXEL_SANITIZE OR VYXEL_FUZZ))
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE -Wno-error)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    vyxel_sanitize_relax_warnings(${subdir})
  endforeach()
endfunction()

# The sanitizer build's programs run a few times slower: the test helpers (firmware_test, e2e_test,
# the corpus replays) multiply their time limits by VYXEL_TEST_TIMEOUT_SCALE, and `make test
# SANITIZE=1` gives the tests VYXEL_TEST_TIME_SCALE, which stretches the test harness's waits
# (tests/harness/wait_until.h) by the same factor.
if(VYXEL_SANITIZE)
  set(VYXEL_TEST_TIMEOUT_SCALE 3)
else()
  set(VYXEL_TEST_TIMEOUT_SCALE 1)
endif()
