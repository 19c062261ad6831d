# The chip build (make chip): every firmware module compiled for the Cortex-M4F against the
# platform's chip-facing headers, with lwIP and Mbed TLS, then measured: code and data per module
# from a measuring link (unresolved platform symbols allowed, so nothing is an image), and each
# thread's worst-case stack from GCC's stack-usage and call-graph output. The report is printed and
# written to chip-report.json and chip-report.txt in the build directory.
include(cmake/firmware.cmake)
include(cmake/version.cmake)

add_subdirectory(lib)
add_subdirectory(targets/r5k)
add_subdirectory(applications)
firmware_finalize_modules()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
get_property(_firmware_modules GLOBAL PROPERTY VYXEL_FIRMWARE_MODULES)

# The module manifest the report reads: each module's archive and the object files it holds.
set(_manifest "")
foreach(module ${_firmware_modules} ${FIRMWARE_MBEDTLS_LIBRARIES})
  get_target_property(_source_dir ${module} SOURCE_DIR)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_source_dir})
  string(APPEND _manifest
         "${module}\t${_rel}\t$<TARGET_FILE:${module}>\t$<JOIN:$<TARGET_OBJECTS:${module}>,;>\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/chip-modules.txt CONTENT "${_manifest}")

string(JOIN " " _cpu_flags ${VYXEL_CHIP_CPU_FLAGS})
add_custom_target(chip_report ALL
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/chip_report.py
          --build ${CMAKE_BINARY_DIR}
          --source ${CMAKE_SOURCE_DIR}
          --modules ${CMAKE_BINARY_DIR}/chip-modules.txt
          --threads ${CMAKE_SOURCE_DIR}/targets/r5k/chip_threads.txt
          --cxx ${CMAKE_CXX_COMPILER}
          --cpu-flags "${_cpu_flags}"
          --own-modules "$<JOIN:${_firmware_modules},;>"
  DEPENDS ${_firmware_modules} ${FIRMWARE_MBEDTLS_LIBRARIES}
          ${CMAKE_SOURCE_DIR}/scripts/chip_report.py ${CMAKE_SOURCE_DIR}/targets/r5k/chip_threads.txt
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  USES_TERMINAL
  VERBATIM)
