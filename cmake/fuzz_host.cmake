# Fuzz targets of the host project (native), built and replayed as in cmake/fuzz.cmake: with a
# replay main and a CTest replay of the seed corpus in the ordinary build, with libFuzzer under
# VYXEL_FUZZ (`make fuzz` builds this project on its own for that, in build-fuzz/host).

# host_fuzz_target(NAME SOURCES a.cpp ... CORPUS dir [LIBS lib ...] [OPTIONS option ...])
function(host_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(NOT VYXEL_FUZZ)
    list(APPEND sources ${VYXEL_SOURCE_ROOT}/tests/fuzz/replay_main.cpp)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE vyxel_link ${ARG_LIBS})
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
  set_property(GLOBAL APPEND PROPERTY VYXEL_HOST_FUZZ_TARGETS
               "$<TARGET_FILE:${name}> ${ARG_CORPUS} ${options}")
  set_property(GLOBAL APPEND PROPERTY VYXEL_HOST_FUZZ_TARGET_NAMES ${name})
endfunction()

set(_link_fuzz ${VYXEL_SOURCE_ROOT}/host/link/fuzz)
host_fuzz_target(host_frame_fuzz SOURCES ${_link_fuzz}/frame_fuzz.cpp
                 CORPUS ${_link_fuzz}/corpus/frame)
host_fuzz_target(host_messages_fuzz SOURCES ${_link_fuzz}/messages_fuzz.cpp
                 CORPUS ${_link_fuzz}/corpus/messages)
host_fuzz_target(host_ble_frames_fuzz SOURCES ${_link_fuzz}/ble_frames_fuzz.cpp
                 CORPUS ${_link_fuzz}/corpus)
host_fuzz_target(host_crypto_backup_fuzz SOURCES ${_link_fuzz}/crypto_backup_fuzz.cpp
                 CORPUS ${_link_fuzz}/corpus/crypto_backup)
host_fuzz_target(host_tls_crypto_fuzz SOURCES ${_link_fuzz}/tls_crypto_fuzz.cpp
                 CORPUS ${_link_fuzz}/corpus/tls_crypto)
find_package(OpenSSL 3.0 REQUIRED)
set(_provider ${VYXEL_SOURCE_ROOT}/host/openssl_provider)
host_fuzz_target(host_provider_parse_fuzz
                 SOURCES ${_provider}/provider_parse_fuzz.cpp ${_provider}/provider_parse.cpp
                 CORPUS ${_provider}/corpus LIBS OpenSSL::Crypto)
target_include_directories(host_provider_parse_fuzz PRIVATE ${_provider})

get_property(_lines GLOBAL PROPERTY VYXEL_HOST_FUZZ_TARGETS)
string(JOIN "\n" _text ${_lines})
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/targets.txt CONTENT "${_text}\n")
get_property(_names GLOBAL PROPERTY VYXEL_HOST_FUZZ_TARGET_NAMES)
add_custom_target(fuzz_targets DEPENDS ${_names})
