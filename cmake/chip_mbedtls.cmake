# Mbed TLS for the chip build: Debian's source package `mbedtls`, fetched into the build tree and
# compiled with the firmware's configuration (targets/r5k/mbedtls/mbedtls_chip_config.h) as the
# library `mbedtls`. Firmware modules see its headers (FIRMWARE_MBEDTLS_INCLUDE_DIRS).
set(MBEDTLS_DIR ${CMAKE_BINARY_DIR}/_deps/mbedtls)
if(NOT EXISTS ${MBEDTLS_DIR}/library/aes.c)
  message(STATUS "Fetching the Mbed TLS source (apt-get source mbedtls)")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-source.sh mbedtls ${MBEDTLS_DIR}
                          library/aes.c
                  RESULT_VARIABLE _fetch_result)
  if(NOT _fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch the Mbed TLS source")
  endif()
endif()

file(GLOB _mbedtls_sources ${MBEDTLS_DIR}/library/*.c)
add_library(mbedtls STATIC ${_mbedtls_sources})
set(FIRMWARE_MBEDTLS_INCLUDE_DIRS ${MBEDTLS_DIR}/include ${CMAKE_SOURCE_DIR}/targets/r5k/mbedtls)
target_include_directories(mbedtls PUBLIC ${FIRMWARE_MBEDTLS_INCLUDE_DIRS})
set(FIRMWARE_MBEDTLS_DEFINITIONS MBEDTLS_USER_CONFIG_FILE="mbedtls_chip_config.h")
target_compile_definitions(mbedtls PUBLIC ${FIRMWARE_MBEDTLS_DEFINITIONS})
# The library's own sources keep their warnings; measured like the firmware's code.
target_compile_options(mbedtls PRIVATE -w -fstack-usage -fcallgraph-info=su -ffunction-sections
                       -fdata-sections)
set(FIRMWARE_MBEDTLS_LIBRARIES mbedtls)
