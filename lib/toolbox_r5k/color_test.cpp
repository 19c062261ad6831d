#include "toolbox_r5k/color.h"

#include <gtest/gtest.h>

namespace {

TEST(Color, HsvToRgbRegionsAndBoundaries) {
  struct Case {
    ColorHsv hsv;
    uint8_t r, g, b;
  };
  constexpr Case kCases[] = {
      {{0, 0, 77}, 77, 77, 77},        // no saturation: grey of the value
      {{0, 255, 255}, 255, 0, 0},      // region 0 starts at red
      {{42, 255, 255}, 255, 252, 0},   // last step of region 0
      {{43, 255, 255}, 254, 255, 0},   // region 1 starts just short of yellow
      {{86, 255, 255}, 0, 255, 0},     // region 2 starts at green
      {{129, 255, 255}, 0, 254, 255},  // region 3 starts just short of cyan
      {{172, 255, 255}, 0, 0, 255},    // region 4 starts at blue
      {{215, 255, 255}, 255, 0, 254},  // region 5 starts just short of magenta
      {{255, 255, 255}, 255, 0, 15},   // 255 / 43 = 5, remainder 40 * 6
      {{1, 255, 16}, 16, 0, 0},        // the rainbow's first colour: too dim to show green yet
      {{10, 255, 16}, 16, 3, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.hsv.h) << "," << int(c.hsv.s) << "," << int(c.hsv.v));
    const ColorRgb rgb = color_rgb_unpack(color_hsv_to_rgb(c.hsv));
    EXPECT_EQ(rgb.r, c.r);
    EXPECT_EQ(rgb.g, c.g);
    EXPECT_EQ(rgb.b, c.b);
  }
}

TEST(Color, PackedValueHasRedLowest) {
  EXPECT_EQ(color_hsv_to_rgb(ColorHsv{172, 255, 255}), 0x00FF0000U);
  EXPECT_EQ(color_hsv_to_rgb(ColorHsv{0, 255, 200}), 0x000000C8U);
}

}  // namespace
