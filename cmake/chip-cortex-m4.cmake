# The chip build: the firmware compiled for the SiWx917 application core (Cortex-M4F, hard float)
# with Debian's arm-none-eabi toolchain. Nothing is linked into an image: FreeRTOS and the vendor's
# SDK are not on these machines. Configure with -DCMAKE_TOOLCHAIN_FILE=cmake/chip-cortex-m4.cmake.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
# Compiler checks build a library: a program cannot link without the vendor's start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VYXEL_CHIP ON CACHE BOOL "Build the firmware for the chip (compile and measure only)" FORCE)
set(VYXEL_CHIP_CPU_FLAGS -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard)
string(JOIN " " _cpu_flags ${VYXEL_CHIP_CPU_FLAGS})
set(CMAKE_C_FLAGS_INIT "${_cpu_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_cpu_flags}")
set(CMAKE_ASM_FLAGS_INIT "${_cpu_flags}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
