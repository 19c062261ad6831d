# Fuzz targets of the firmware project (the host project's are in cmake/fuzz_host.cmake).
#
# Every decoder of outside input has a target: a source defining LLVMFuzzerTestOneInput, and a
# seed corpus beside it. In the ordinary build each target is linked with a replay main
# (tests/fuzz/replay_main.cpp) and CTest replays its corpus (test fuzz_replay_NAME); with
# VYXEL_FUZZ (cmake/sanitize.cmake, `make fuzz`) it is linked with libFuzzer and `make fuzz` runs
# it (scripts/fuzz.sh, reading fuzz/targets.txt in the build directory). Targets land in
# BUILD/fuzz.

# fuzz_target(NAME SOURCES a.cpp ... CORPUS dir [DEPS lib ...] [INCLUDES dir ...]
#             [FIRMWARE_THREAD] [OPTIONS libfuzzer-option ...])
# FIRMWARE_THREAD: the body runs on a firmware thread of a booted runtime (its
# LLVMFuzzerTestOneInput is renamed and called from tests/fuzz/on_firmware_thread.cpp).
# OPTIONS: libFuzzer options `make fuzz` adds (-max_len=..., say).
function(fuzz_target name)
  cmake_parse_arguments(ARG "FIRMWARE_THREAD" "CORPUS" "SOURCES;DEPS;INCLUDES;OPTIONS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(ARG_FIRMWARE_THREAD)
    add_library(${name}_body OBJECT ${ARG_SOURCES})
    target_compile_definitions(${name}_body PRIVATE LLVMFuzzerTestOneInput=fuzz_target_body)
    target_include_directories(${name}_body PRIVATE ${FIRMWARE_INCLUDE_ROOTS} ${CMAKE_SOURCE_DIR}
                               ${ARG_INCLUDES})
    target_link_libraries(${name}_body PRIVATE fuzz_runtime)
    set(sources $<TARGET_OBJECTS:${name}_body>
                ${CMAKE_SOURCE_DIR}/tests/fuzz/on_firmware_thread.cpp)
  endif()
  if(NOT VYXEL_FUZZ)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${FIRMWARE_INCLUDE_ROOTS} ${CMAKE_SOURCE_DIR}
                             ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE fuzz_runtime ${ARG_DEPS} firmware)
  if(VYXEL_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(replay ${name} -runs=0 ${ARG_CORPUS})
  else()
    set(replay ${name} ${ARG_CORPUS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME fuzz_replay_${name} COMMAND ${replay})
  math(EXPR timeout "300 * ${VYXEL_TEST_TIMEOUT_SCALE}")
  set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT ${timeout})
  string(JOIN "," options ${ARG_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY VYXEL_FUZZ_TARGETS
               "$<TARGET_FILE:${name}> ${ARG_CORPUS} ${options}")
  set_property(GLOBAL APPEND PROPERTY VYXEL_FUZZ_TARGET_NAMES ${name})
endfunction()

add_subdirectory(${CMAKE_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/fuzz-targets)

# The firmware's stdio replaces the C library's, which clang (C++) refuses to redefine where an
# optimising build has glibc declare them inline: that one file is built without inlining there.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/print/print/stdio.cpp
                              TARGET_DIRECTORY qoro_print PROPERTIES COMPILE_OPTIONS -fno-inline)
endif()

# The list `make fuzz` reads: one target a line, "program corpus [option,option...]".
get_property(_fuzz_lines GLOBAL PROPERTY VYXEL_FUZZ_TARGETS)
string(JOIN "\n" _fuzz_text ${_fuzz_lines})
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/targets.txt CONTENT "${_fuzz_text}\n")
get_property(_fuzz_names GLOBAL PROPERTY VYXEL_FUZZ_TARGET_NAMES)
add_custom_target(fuzz_targets DEPENDS ${_fuzz_names})
