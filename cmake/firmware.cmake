# Helpers that keep every module's CMakeLists.txt a few lines long.
#
# Firmware code is compiled with the chip's rules (C++20, no exceptions, no RTTI, warnings as
# errors). In the simulation the firmware's C library entry points (malloc, free, abort, main,
# operator new, ...) are renamed in its object files after compilation, so that firmware code
# reaches the firmware heap and crash path exactly as on the chip while the simulation's own code
# and the host's libraries keep the host's. Its PSA Crypto calls are renamed the same way, to the
# platform's PSA front (the vendor driver layer of the chip's Mbed TLS: keys wrapped by the network
# processor, one lock around the PSA core).

# The renames themselves (C library entry points, and the firmware's Mbed TLS) are put together by
# cmake/mbedtls.cmake into FIRMWARE_SYMBOLS_FILE.
include(${CMAKE_CURRENT_LIST_DIR}/mbedtls.cmake)
set(FIRMWARE_COMPILE_OPTIONS -Wall -Wextra -Werror -Wno-missing-field-initializers
    # Calls stay the calls written: gcc must neither rewrite printf into puts nor compute
    # snprintf results with the host C library's rules.
    -fno-builtin-printf -fno-builtin-fprintf -fno-builtin-sprintf -fno-builtin-snprintf
    -fno-builtin-vprintf -fno-builtin-vfprintf -fno-builtin-vsprintf -fno-builtin-vsnprintf
    -fno-builtin-puts -fno-builtin-putchar -fno-builtin-fputs -fno-builtin-fputc
    -fno-builtin-fwrite
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -Wno-volatile>)

# firmware_module(NAME SOURCES a.cpp ... [DEPS lib ...] [INCLUDES dir ...])
#
# Firmware modules do not link each other: every program links the whole firmware through the
# `firmware` target (one link group), and every module sees the firmware's include roots.
set(FIRMWARE_INCLUDE_ROOTS
    ${CMAKE_SOURCE_DIR}/lib
    ${CMAKE_SOURCE_DIR}/lib/print
    ${CMAKE_SOURCE_DIR}/targets/r5k
    ${CMAKE_SOURCE_DIR}/targets/r5k/config
    ${CMAKE_SOURCE_DIR}/applications)

function(firmware_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
  target_include_directories(${name} PUBLIC ${FIRMWARE_INCLUDE_ROOTS}
                             ${ARG_INCLUDES})
  # The platform's headers (kernel, core) without linking it: the link group brings it in.
  target_include_directories(${name} PUBLIC
      $<TARGET_PROPERTY:sim_kernel,INTERFACE_INCLUDE_DIRECTORIES>
      $<TARGET_PROPERTY:sim_core,INTERFACE_INCLUDE_DIRECTORIES>
      $<TARGET_PROPERTY:sim_device,INTERFACE_INCLUDE_DIRECTORIES>
      $<$<TARGET_EXISTS:sim_nwp>:$<TARGET_PROPERTY:sim_nwp,INTERFACE_INCLUDE_DIRECTORIES>>
      $<$<TARGET_EXISTS:sim_nvm3>:$<TARGET_PROPERTY:sim_nvm3,INTERFACE_INCLUDE_DIRECTORIES>>)
  set_property(GLOBAL APPEND PROPERTY VYXEL_FIRMWARE_MODULES ${name})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${FIRMWARE_SYMBOLS_FILE} $<TARGET_FILE:${name}>
    COMMENT "Binding ${name} to the firmware's C library")
endfunction()

# firmware_test(NAME SOURCES a_test.cpp ... [DEPS ...] [TIMEOUT s])
# A GoogleTest program run by CTest. Firmware tests link the whole firmware and the test harness
# (whose main boots the runtime and runs test bodies on firmware threads). Tests of the simulated
# platform itself (DEPS naming sim_kernel or sim_core) link only their DEPS and gtest_main.
function(firmware_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${FIRMWARE_INCLUDE_ROOTS} ${CMAKE_SOURCE_DIR})
  if("sim_kernel" IN_LIST ARG_DEPS OR "sim_core" IN_LIST ARG_DEPS)
    # Tests of the simulated platform itself stand alone, without the firmware.
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  else()
    target_link_libraries(${name} PRIVATE qoro_test_harness firmware GTest::gmock GTest::gtest)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# firmware_bench(NAME SOURCES a_bench.cpp ... [DEPS extra ...]): a Google Benchmark program, run by
# `make bench`, never by `make test`.
function(firmware_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${FIRMWARE_INCLUDE_ROOTS} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} firmware benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY VYXEL_BENCHMARKS ${name})
endfunction()
