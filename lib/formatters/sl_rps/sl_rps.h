/// Text forms of the network processor's firmware records. Formatting only: no state, callable
/// from any thread; allocates from the heap when a string grows, so not for interrupt context.
#pragma once

#include <stdint.h>

#include "qoro/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The version of the network processor's firmware, one byte per field.
typedef struct {
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  uint8_t build;  ///< low byte of the build number
  uint8_t security;
  uint8_t rom_id;
  uint8_t chip_id;
  uint8_t customer_id;
} SlRpsNwpVersion;

/// Replaces the content of `string` with the version text: chip and ROM id in hexadecimal, run
/// together, then major, minor, security, patch, customer id and build in decimal, all joined
/// with dots (chip 0x17, ROM 0x11, 2.13, security 3, patch 0, customer 0, build 14:
/// "1711.2.13.3.0.0.14"). Misuse (crash): a null argument.
void sl_rps_format_nwp_version(QoroString* string, const SlRpsNwpVersion* version);

#ifdef __cplusplus
}
#endif
