# Helpers that keep every module's CMakeLists.txt a few lines long.
#
# Firmware code is compiled with the chip's rules (C++20, no exceptions, no RTTI, warnings as
# errors). In the simulation the firmware's C library entry points (malloc, free, abort, main,
# operator new, ...) are renamed in its object files after compilation, so that firmware code
# reaches the firmware heap and crash path exactly as on the chip while the simulation's own code
# and the host's libraries keep the host's.

# The renames themselves (C library entry points, and the firmware's Mbed TLS) are put together by
# cmake/mbedtls.cmake into FIRMWARE_SYMBOLS_FILE.
#
# The chip build (VYXEL_CHIP, cmake/chip-cortex-m4.cmake) compiles the same modules for the
# Cortex-M4F with GCC's stack-usage and call-graph output, renames nothing, builds no test or
# benchmark, and measures the result (cmake/chip.cmake).
if(VYXEL_CHIP)
  include(${CMAKE_CURRENT_LIST_DIR}/chip_mbedtls.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/mbedtls.cmake)
endif()
set(FIRMWARE_COMPILE_OPTIONS -Wall -Wextra -Werror -Wno-missing-field-initializers
    # Calls stay the calls written: gcc must neither rewrite printf into puts nor compute
    # snprintf results with the host C library's rules.
    -fno-builtin-printf -fno-builtin-fprintf -fno-builtin-sprintf -fno-builtin-snprintf
    -fno-builtin-vprintf -fno-builtin-vfprintf -fno-builtin-vsprintf -fno-builtin-vsnprintf
    -fno-builtin-puts -fno-builtin-putchar -fno-builtin-fputs -fno-builtin-fputc
    -fno-builtin-fwrite
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -Wno-volatile>)
# What the chip report reads: each function's frame (.su), the call graph (.ci), one section per
# function and object so that the measuring link can tell modules apart.
set(FIRMWARE_CHIP_ANALYSIS_OPTIONS -fstack-usage -fcallgraph-info=su -ffunction-sections
    -fdata-sections)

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
# The platform's chip-facing headers: the kernel API, CMSIS, the vendor peripherals, WiSeConnect,
# NVM3, and the target's kernel configuration.
set(FIRMWARE_PLATFORM_INCLUDE_DIRS
    ${CMAKE_SOURCE_DIR}/platform/sim/kernel
    ${CMAKE_SOURCE_DIR}/platform/sim/core
    ${CMAKE_SOURCE_DIR}/platform/sim/device
    ${CMAKE_SOURCE_DIR}/platform/sim/nwp/include
    ${CMAKE_SOURCE_DIR}/platform/sim/nvm3/include
    ${CMAKE_SOURCE_DIR}/targets/r5k/config)

function(firmware_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY VYXEL_FIRMWARE_MODULES ${name})
  if(VYXEL_CHIP)
    target_compile_options(${name} PRIVATE ${FIRMWARE_CHIP_ANALYSIS_OPTIONS})
    target_include_directories(${name} PUBLIC ${FIRMWARE_INCLUDE_ROOTS} ${ARG_INCLUDES}
                               ${FIRMWARE_PLATFORM_INCLUDE_DIRS} ${FIRMWARE_MBEDTLS_INCLUDE_DIRS})
    target_compile_definitions(${name} PRIVATE ${FIRMWARE_MBEDTLS_DEFINITIONS})
    return()
  endif()
  target_include_directories(${name} PUBLIC ${FIRMWARE_INCLUDE_ROOTS}
                             ${ARG_INCLUDES})
  # The platform's headers (kernel, core) without linking it: the link group brings it in.
  target_include_directories(${name} PUBLIC
      $<TARGET_PROPERTY:sim_kernel,INTERFACE_INCLUDE_DIRECTORIES>
      $<TARGET_PROPERTY:sim_core,INTERFACE_INCLUDE_DIRECTORIES>
      $<TARGET_PROPERTY:sim_device,INTERFACE_INCLUDE_DIRECTORIES>
      $<$<TARGET_EXISTS:sim_nwp>:$<TARGET_PROPERTY:sim_nwp,INTERFACE_INCLUDE_DIRECTORIES>>
      $<$<TARGET_EXISTS:sim_nvm3>:$<TARGET_PROPERTY:sim_nvm3,INTERFACE_INCLUDE_DIRECTORIES>>)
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
  if(VYXEL_CHIP)
    # Declared (a module's CMakeLists.txt may refer to it) but never built for the chip.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    add_test(NAME ${name} COMMAND ${name})
    return()
  endif()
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
  if(VYXEL_CHIP)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${FIRMWARE_INCLUDE_ROOTS} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} firmware benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY VYXEL_BENCHMARKS ${name})
endfunction()
