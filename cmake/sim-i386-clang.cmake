# The 32-bit simulation built with clang: the fuzzing build (libFuzzer comes with clang).
include(${CMAKE_CURRENT_LIST_DIR}/sim-i386.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
