// The crypto driver's configuration for the r5k target, read by the firmware's crypto engine and
// by the vendor driver beneath it (its PSA driver of NWP-wrapped keys unwraps with the same IV).
#pragma once

/// The initialisation vector of every key wrap and of every use of a wrapped key: 16 printable
/// characters, no terminator. Keys wrapped in the field only unwrap with this value: it never
/// changes.
#define SL_SI91X_WRAP_IV "VYXEL-KEYWRAP-IV"
