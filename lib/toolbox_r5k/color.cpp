// Integer HSV to RGB conversion.
#include "toolbox_r5k/color.h"

namespace {

uint32_t pack(uint32_t r, uint32_t g, uint32_t b) { return r | (g << 8) | (b << 16); }

}  // namespace

extern "C" uint32_t color_hsv_to_rgb(ColorHsv hsv) {
  const uint32_t h = hsv.h;
  const uint32_t s = hsv.s;
  const uint32_t v = hsv.v;
  if (s == 0) {
    return pack(v, v, v);
  }
  // The division splits 0..255 into regions 0 to 5. The remainder times 6 spreads the position
  // within a region over about 0..252; for example, h = 50 gives region 1 and remainder 42.
  const uint32_t region = h / 43;
  const uint32_t remainder = (h - region * 43) * 6;
  // Shifting by 8 divides by 256 rather than 255, so results can come out slightly below the exact
  // value.
  const uint32_t p = (v * (255 - s)) >> 8;
  const uint32_t q = (v * (255 - ((s * remainder) >> 8))) >> 8;
  const uint32_t t = (v * (255 - ((s * (255 - remainder)) >> 8))) >> 8;
  switch (region) {
    case 0:
      return pack(v, t, p);
    case 1:
      return pack(q, v, p);
    case 2:
      return pack(p, v, t);
    case 3:
      return pack(p, q, v);
    case 4:
      return pack(t, p, v);
    // Region 5, which covers hues 215 to 255.
    default:
      return pack(v, p, q);
  }
}

extern "C" ColorRgb color_rgb_unpack(uint32_t packed) {
  return ColorRgb{static_cast<uint8_t>(packed),
                  static_cast<uint8_t>(packed >> 8),
                  static_cast<uint8_t>(packed >> 16)};
}
