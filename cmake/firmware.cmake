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

# firmware_module(NAME SOURCES a.cpp ... [DEPS module ...] [INCLUDES dir ...])
#
# A module is the folder of its sources. It sees its own headers, the headers of the modules it
# names in DEPS (one line: every module whose header it includes, `lwip` and `mbedtls` among
# them), and the platform's chip-facing headers; nothing else. Including the header of a module
# not named in DEPS fails to compile, in the simulation and in the chip build alike; so does
# including a simulation header (any platform header outside the include/ folders: the controls
# sim_*.h and the internals *_i.h), which no module sees.
# INCLUDES are extra include folders of the module, seen by the modules that name it in DEPS too.
#
# Firmware modules do not link each other: every program links the whole firmware through the
# `firmware` target (one link group). Tests and benchmarks see every include root.
set(FIRMWARE_INCLUDE_ROOTS
    ${CMAKE_SOURCE_DIR}/lib
    ${CMAKE_SOURCE_DIR}/lib/print
    ${CMAKE_SOURCE_DIR}/targets/r5k
    ${CMAKE_SOURCE_DIR}/targets/r5k/config
    ${CMAKE_SOURCE_DIR}/applications)
# The platform's chip-facing headers: the kernel API, CMSIS, the vendor peripherals, WiSeConnect,
# NVM3, and the target's kernel configuration.
set(FIRMWARE_PLATFORM_INCLUDE_DIRS
    ${CMAKE_SOURCE_DIR}/platform/sim/kernel/include
    ${CMAKE_SOURCE_DIR}/platform/sim/core/include
    ${CMAKE_SOURCE_DIR}/platform/sim/device/include
    ${CMAKE_SOURCE_DIR}/platform/sim/nwp/include
    ${CMAKE_SOURCE_DIR}/platform/sim/nvm3/include
    ${CMAKE_SOURCE_DIR}/targets/r5k/config)
# Where a header is found from, most specific first: "print/printf.h", "qoro_hal/qoro_hal.h",
# "qoro/core/log.h", "services/wifi/wifi_backend.h".
set(FIRMWARE_HEADER_ROOTS
    ${CMAKE_SOURCE_DIR}/lib/print
    ${CMAKE_SOURCE_DIR}/targets/r5k
    ${CMAKE_SOURCE_DIR}/lib
    ${CMAKE_SOURCE_DIR}/applications)
# Dependencies that are no module of ours.
set(FIRMWARE_EXTERNAL_DEPS mbedtls)

function(firmware_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${FIRMWARE_COMPILE_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY VYXEL_FIRMWARE_MODULES ${name})
  # The module's folder: the common folder of its sources below this CMakeLists.txt.
  set(folder "")
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(dir ${abs} DIRECTORY)
    string(FIND "${dir}/" "${CMAKE_CURRENT_SOURCE_DIR}/" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    if(folder STREQUAL "")
      set(folder ${dir})
    endif()
    string(FIND "${dir}/" "${folder}/" at)
    while(NOT at EQUAL 0)
      get_filename_component(folder ${folder} DIRECTORY)
      string(FIND "${dir}/" "${folder}/" at)
    endwhile()
  endforeach()
  if(folder STREQUAL "")
    set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set_target_properties(${name} PROPERTIES VYXEL_FOLDER "${folder}" VYXEL_DEPS "${ARG_DEPS}"
                        VYXEL_INCLUDES "${ARG_INCLUDES}")
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/module_views/${name}
                             ${ARG_INCLUDES} ${FIRMWARE_PLATFORM_INCLUDE_DIRS})
  if(VYXEL_CHIP)
    target_compile_options(${name} PRIVATE ${FIRMWARE_CHIP_ANALYSIS_OPTIONS})
    return()
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${FIRMWARE_SYMBOLS_FILE} $<TARGET_FILE:${name}>
    COMMENT "Binding ${name} to the firmware's C library")
endfunction()

# firmware_headers(NAME): a module of headers alone, the headers of the current folder (less
# those of module folders below it), for modules that name it in DEPS. Nothing is compiled.
function(firmware_headers name)
  add_library(${name} INTERFACE)
  set_property(GLOBAL APPEND PROPERTY VYXEL_FIRMWARE_HEADER_MODULES ${name})
  set_target_properties(${name} PROPERTIES VYXEL_FOLDER "${CMAKE_CURRENT_SOURCE_DIR}" VYXEL_DEPS ""
                        VYXEL_INCLUDES "")
endfunction()

# firmware_finalize_modules(): once every module is declared, gives each module its view: a folder
# of links to the headers it may include (its own and its DEPS'), at the paths the code includes
# them by. Adding a header to a module's folder reconfigures the build.
function(firmware_finalize_modules)
  get_property(modules GLOBAL PROPERTY VYXEL_FIRMWARE_MODULES)
  get_property(header_modules GLOBAL PROPERTY VYXEL_FIRMWARE_HEADER_MODULES)
  set(folders "")
  foreach(m ${modules} ${header_modules})
    get_target_property(folder ${m} VYXEL_FOLDER)
    list(APPEND folders ${folder})
  endforeach()
  # Each module's headers: those of its folder, less the folders of modules nested in it.
  foreach(m ${modules} ${header_modules})
    get_target_property(folder ${m} VYXEL_FOLDER)
    file(GLOB_RECURSE headers LIST_DIRECTORIES true CONFIGURE_DEPENDS ${folder}/*.h ${folder}/*.hpp ${folder}/*.ipp
         ${folder}/*.inc)
    set(own "")
    foreach(h ${headers})
      if(IS_DIRECTORY ${h})
        continue()
      endif()
      set(nested FALSE)
      foreach(other ${folders})
        string(FIND "${other}/" "${folder}/" inside)
        string(FIND "${h}" "${other}/" under)
        if(NOT other STREQUAL folder AND inside EQUAL 0 AND under EQUAL 0)
          set(nested TRUE)
        endif()
      endforeach()
      if(NOT nested)
        list(APPEND own ${h})
      endif()
    endforeach()
    set(_headers_${m} ${own})
  endforeach()
  foreach(m ${modules})
    get_target_property(deps ${m} VYXEL_DEPS)
    set(view ${CMAKE_BINARY_DIR}/module_views/${m})
    file(REMOVE_RECURSE ${view})
    file(MAKE_DIRECTORY ${view})
    foreach(v ${m} ${deps})
      if(v IN_LIST FIRMWARE_EXTERNAL_DEPS)
        if(v STREQUAL "mbedtls" AND VYXEL_CHIP)
          target_include_directories(${m} PRIVATE ${FIRMWARE_MBEDTLS_INCLUDE_DIRS})
          target_compile_definitions(${m} PRIVATE ${FIRMWARE_MBEDTLS_DEFINITIONS})
        endif()
        continue()
      endif()
      if(NOT v IN_LIST modules AND NOT v IN_LIST header_modules)
        message(SEND_ERROR "firmware module ${m}: DEPS names ${v}, which is no firmware module")
        continue()
      endif()
      get_target_property(includes ${v} VYXEL_INCLUDES)
      if(includes)
        target_include_directories(${m} PRIVATE ${includes})
      endif()
      foreach(h ${_headers_${v}})
        foreach(root ${FIRMWARE_HEADER_ROOTS})
          string(FIND "${h}" "${root}/" under)
          if(under EQUAL 0)
            file(RELATIVE_PATH rel ${root} ${h})
            get_filename_component(dir ${view}/${rel} DIRECTORY)
            file(MAKE_DIRECTORY ${dir})
            if(NOT EXISTS ${view}/${rel})
              file(CREATE_LINK ${h} ${view}/${rel} SYMBOLIC)
            endif()
            break()
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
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
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${VYXEL_TEST_TIMEOUT_SCALE}")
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
