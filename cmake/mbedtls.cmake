# Mbed TLS for the firmware and for the simulation, from Debian's 32-bit static libraries.
#
# On the chip the firmware's Mbed TLS allocates from the firmware heap. Here the simulation links
# one program with two users of the library: the firmware (whose allocations must reach the firmware
# heap) and the simulated network processor (whose own computations keep the host's allocator). So
# the firmware gets a copy of its own: every global symbol the libraries define (mbedtls_*, psa_*)
# is renamed to vyxfw_* in that copy and in every firmware module's object files (the same
# --redefine-syms pass that binds firmware code to the firmware's C library), and the copy's calls
# into the C library go to the firmware's. Firmware code includes <mbedtls/...> as usual and links
# nothing: the copy is part of the firmware link group. Simulation code links `sim_mbedtls`.
set(_mbedtls_dir /usr/lib/i386-linux-gnu)
set(_mbedtls_archives mbedtls mbedx509 mbedcrypto)
foreach(lib ${_mbedtls_archives})
  if(NOT EXISTS ${_mbedtls_dir}/lib${lib}.a)
    message(FATAL_ERROR "lib${lib}.a not found: scripts/install-deps.sh installs libmbedtls-dev:i386")
  endif()
endforeach()

# The symbol maps: the firmware's C library bindings, then the Mbed TLS renames. The firmware's
# modules take one more step for the calls the chip's vendor layer sits in front of
# (cmake/firmware_platform_symbols.txt: the PSA calls reach the platform's PSA driver layer, which
# passes the rest on to the firmware's copy); the copy itself keeps the plain renames.
set(_map ${CMAKE_BINARY_DIR}/firmware_symbols.txt)
set(_archive_map ${CMAKE_BINARY_DIR}/firmware_mbedtls_symbols.txt)
file(READ ${CMAKE_SOURCE_DIR}/cmake/firmware_symbols.txt _libc_map)
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/firmware_platform_symbols.txt _platform_lines)
set(_platform_syms)
set(_platform_map "")
foreach(line ${_platform_lines})
  string(REGEX REPLACE " .*" "" sym "${line}")
  list(APPEND _platform_syms ${sym})
  string(APPEND _platform_map "${line}\n")
endforeach()
set(_renames "")
set(_module_renames "")
foreach(lib ${_mbedtls_archives})
  execute_process(COMMAND nm -g --defined-only ${_mbedtls_dir}/lib${lib}.a
                  OUTPUT_VARIABLE _nm ERROR_QUIET)
  string(REGEX MATCHALL "[0-9a-f]+ [A-Z] (mbedtls|psa)_[A-Za-z0-9_]+" _defs "${_nm}")
  foreach(def ${_defs})
    string(REGEX REPLACE "^[0-9a-f]+ [A-Z] " "" sym "${def}")
    string(APPEND _renames "${sym} vyxfw_${sym}\n")
    if(NOT sym IN_LIST _platform_syms)
      string(APPEND _module_renames "${sym} vyxfw_${sym}\n")
    endif()
  endforeach()
endforeach()
file(WRITE ${_map}.new "${_libc_map}${_module_renames}${_platform_map}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_map}.new ${_map})
file(WRITE ${_archive_map}.new "${_libc_map}${_renames}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_archive_map}.new ${_archive_map})
set(FIRMWARE_SYMBOLS_FILE ${_map})

# The firmware's copies of the archives.
set(_fw_dir ${CMAKE_BINARY_DIR}/firmware_mbedtls)
set(_fw_archives)
foreach(lib ${_mbedtls_archives})
  set(out ${_fw_dir}/lib${lib}.a)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_fw_dir}
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${_archive_map} ${_mbedtls_dir}/lib${lib}.a ${out}
    DEPENDS ${_mbedtls_dir}/lib${lib}.a ${_archive_map}
    COMMENT "Binding lib${lib}.a to the firmware's C library and heap")
  list(APPEND _fw_archives ${out})
endforeach()
add_custom_target(firmware_mbedtls_archives DEPENDS ${_fw_archives})
foreach(lib ${_mbedtls_archives})
  add_library(firmware_${lib} STATIC IMPORTED GLOBAL)
  set_target_properties(firmware_${lib} PROPERTIES IMPORTED_LOCATION ${_fw_dir}/lib${lib}.a)
  add_dependencies(firmware_${lib} firmware_mbedtls_archives)
endforeach()
set(FIRMWARE_MBEDTLS_LIBRARIES firmware_mbedtls firmware_mbedx509 firmware_mbedcrypto)

# The simulation's own Mbed TLS: the plain archives, the host's allocator.
add_library(sim_mbedtls INTERFACE)
target_link_libraries(sim_mbedtls INTERFACE ${_mbedtls_dir}/libmbedtls.a
                      ${_mbedtls_dir}/libmbedx509.a ${_mbedtls_dir}/libmbedcrypto.a)
