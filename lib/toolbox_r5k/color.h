/// Colour conversion: integer HSV to RGB, all components 0..255. Pure functions; any context.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A colour as the converter sees it: red, green, blue (three bytes, in this order).
typedef struct {
  uint8_t r;
  uint8_t g;
  uint8_t b;
} ColorRgb;

/// Hue (0..255 for the whole circle), saturation and value.
typedef struct {
  uint8_t h;
  uint8_t s;
  uint8_t v;
} ColorHsv;

/// Converts `hsv` in six hue regions of 43 steps, integer arithmetic only. Returns the three
/// bytes packed little-endian: red in bits 0..7, green in 8..15, blue in 16..23.
uint32_t color_hsv_to_rgb(ColorHsv hsv);

/// The packed value of color_hsv_to_rgb as a ColorRgb.
ColorRgb color_rgb_unpack(uint32_t packed);

#ifdef __cplusplus
}
#endif
