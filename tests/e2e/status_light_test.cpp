// The status light end to end: light commands from the host on channel 3, the co-processor's
// presets on the LED's PWM, and the simulated board's LED reports over time; the start-up
// update hook's light sequences. Times are checked so that they hold on a loaded machine: a busy
// machine can only make the LED slower (the presets' timers skip what they missed), so nothing may
// run faster than designed; the designed pace is checked on the fastest stretch of a run, and
// whole runs only against generous bounds. The presets' periods themselves are fixed by the
// service's unit tests, the timers' accuracy by the event loop's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/device_io_session.h"

namespace {

using namespace device_io_e2e;
using vyxel::link::encode_run_preset;
using vyxel::link::encode_set_brightness;
using vyxel::link::LedState;
using vyxel::link::LightPreset;
using vyxel::link::Rgb;

// Where a preset had got to at each report: (arrival, progress so far in steps or hues).
using Progress = std::vector<std::pair<Clock::time_point, long>>;

// The fewest milliseconds per step over any stretch of at least `span`: the preset's own pace,
// seen where the machine left it alone.
double fastest_ms_per_step(const Progress& progress, std::chrono::milliseconds span) {
  double best = 1e9;
  size_t j = 0;
  for (size_t i = 0; i < progress.size(); i++) {
    j = std::max(j, i + 1);
    while (j < progress.size() && progress[j].first - progress[i].first < span) {
      j++;
    }
    if (j == progress.size()) {
      break;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(progress[j].first - progress[i].first).count();
    const long steps = progress[j].second - progress[i].second;
    if (steps > 0) {
      best = std::min(best, ms / static_cast<double>(steps));
    }
  }
  return best;
}

class StatusLight : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(session_.start_link()); }

  // Runs `preset` and returns the index of its first report.
  long run(LightPreset preset, Rgb color, const LedState& first) {
    const size_t from = session_.led_count();
    session_.light(encode_run_preset(preset, color));
    const long at = session_.wait_led(first, from);
    if (at < 0) {
      std::string seen;
      for (const LedReport& report : session_.leds()) {
        seen += " " + std::to_string(report.led.color.r) + "," +
                std::to_string(report.led.color.g) + "," + std::to_string(report.led.color.b) +
                (report.led.lit ? "" : "(off)");
      }
      ADD_FAILURE() << "no " << (first.lit ? "lit" : "dark") << " LED after the preset; the LED"
                    << " reports:" << seen << "\nlink stats: frames sent "
                    << session_.link().stats().frames_sent << "\n"
                    << session_.log();
    }
    return at;
  }

  // Collects reports from index `from` for `span`.
  std::vector<LedReport> watch(long from, std::chrono::milliseconds span) {
    std::this_thread::sleep_for(span);  // the reports themselves are what is measured
    std::vector<LedReport> all = session_.leds();
    return std::vector<LedReport>(all.begin() + from, all.end());
  }

  Session session_;
};

TEST_F(StatusLight, StaticColourStaysAndOffGoesDark) {
  const long at = run(LightPreset::kStaticColor, Rgb{16, 32, 48}, lit(16, 32, 48));
  ASSERT_GE(at, 0);
  EXPECT_EQ(watch(at, 2500ms).size(), 1U) << "the colour changed while it should stay";
  EXPECT_GE(run(LightPreset::kOff, Rgb{}, kLedOff), 0);
}

TEST_F(StatusLight, BlinkAlternatesEveryHalfSecond) {
  const LedState orange = lit(255, 165, 0);
  const long at = run(LightPreset::kBlink, Rgb{255, 165, 0}, orange);
  ASSERT_GE(at, 0);
  std::vector<LedReport> reports = steady_only(watch(at, 3200ms));
  ASSERT_GE(reports.size(), 5U);
  std::vector<long> halves;
  for (size_t i = 0; i < reports.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].led, i % 2 == 0 ? orange : lit(0, 0, 0));
    if (i > 0) {
      halves.push_back(ms_between(reports[i - 1], reports[i]));
    }
  }
  // The timer keeps its phase, so a late half makes the next one short: the median and the mean
  // over all halves are what a busy machine leaves alone.
  std::sort(halves.begin(), halves.end());
  const long median = halves[halves.size() / 2];
  EXPECT_GE(median, 400);
  EXPECT_LE(median, 700);
  const long mean =
      ms_between(reports.front(), reports.back()) / static_cast<long>(reports.size() - 1);
  EXPECT_GE(mean, 420);
  EXPECT_LE(mean, 750);
}

TEST_F(StatusLight, FadeRisesToItsPeakAndFallsAgain) {
  // Red and blue at or above 128 follow the triangle 1 .. 128 .. 0 in steps of 10 ms; green,
  // below 128, stays dark.
  const long at = run(LightPreset::kFade, Rgb{200, 100, 255}, lit(1, 0, 1));
  ASSERT_GE(at, 0);
  // Long enough to see the peak (1.27 s) on a busy machine; the triangle ends dark (2.55 s) and
  // starts again, so the reports stop at the first dark one.
  // The firmware writes the LED's duty cycles one after the other and the board reports every
  // change: a report whose red is the next step's while its blue is not yet is a write under way
  // (a busy machine can leave it so for a while), completed by the next report or by the end of
  // the watch. Those go.
  const std::vector<LedReport> all = watch(at, 3500ms);
  std::vector<LedReport> reports;
  for (size_t i = 0; i < all.size(); i++) {
    const Rgb& c = all[i].led.color;
    const bool under_way = c.r != c.b && (i + 1 == all.size() || all[i + 1].led.color.r == c.r);
    if (!under_way) {
      reports.push_back(all[i]);
    }
  }
  // A busy machine may hide the dark report itself: then the next triangle's first rise after
  // the fall ends the watch too.
  bool falling = false;
  for (size_t i = 0; i < reports.size(); i++) {
    const uint8_t r = reports[i].led.color.r;
    if (i > 0 && falling && r > reports[i - 1].led.color.r) {
      reports.resize(i);
      break;
    }
    if (r == 0) {
      reports.resize(i + 1);
      break;
    }
    falling = falling || (i > 0 && r < reports[i - 1].led.color.r);
  }
  ASSERT_GE(reports.size(), 20U);
  size_t peak = 0;
  for (size_t i = 0; i < reports.size(); i++) {
    SCOPED_TRACE(i);
    const Rgb& c = reports[i].led.color;
    ASSERT_TRUE(reports[i].led.lit);
    EXPECT_EQ(c.g, 0);
    EXPECT_EQ(c.r, c.b);
    if (c.r > reports[peak].led.color.r) {
      peak = i;
    }
  }
  EXPECT_GE(reports[peak].led.color.r, 120);
  EXPECT_LE(reports[peak].led.color.r, 128);
  for (size_t i = 1; i < reports.size(); i++) {
    SCOPED_TRACE(i);
    if (i <= peak) {
      EXPECT_GT(reports[i].led.color.r, reports[i - 1].led.color.r);
    } else {
      EXPECT_LT(reports[i].led.color.r, reports[i - 1].led.color.r);
    }
  }
  // The peak is the 128th step: 1.27 s after the first, sooner never; the steps come every 10 ms
  // where nothing holds the co-processor back.
  const long to_peak = ms_between(reports.front(), reports[peak]);
  EXPECT_GE(to_peak, 1000);
  Progress progress;
  for (size_t i = 0; i <= peak; i++) {
    progress.emplace_back(reports[i].at, reports[i].led.color.r);
  }
  EXPECT_LE(fastest_ms_per_step(progress, 300ms), 15.0);
}

// The LED's colour for hue `h` of the rainbow: the integer HSV conversion at saturation 255
// and value 16, its red shown on the blue channel and its blue on the red channel.
LedState rainbow_led(int h) {
  const int v = 16;
  const int s = 255;
  const int region = h / 43;
  const int remainder = (h - region * 43) * 6;
  const int p = (v * (255 - s)) >> 8;
  const int q = (v * (255 - ((s * remainder) >> 8))) >> 8;
  const int t = (v * (255 - ((s * (255 - remainder)) >> 8))) >> 8;
  int r, g, b;
  switch (region) {
    case 0:
      r = v;
      g = t;
      b = p;
      break;
    case 1:
      r = q;
      g = v;
      b = p;
      break;
    case 2:
      r = p;
      g = v;
      b = t;
      break;
    case 3:
      r = p;
      g = q;
      b = v;
      break;
    case 4:
      r = t;
      g = p;
      b = v;
      break;
    default:
      r = v;
      g = p;
      b = q;
      break;
  }
  return lit(static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r));
}

TEST_F(StatusLight, RainbowWalksRoundTheHues) {
  // The first step shows hue 1; a step every 16 ms.
  const long at = run(LightPreset::kRainbow, Rgb{1, 2, 3}, rainbow_led(1));
  ASSERT_GE(at, 0);
  const std::vector<LedReport> reports = watch(at, 3000ms);
  ASSERT_GE(reports.size(), 10U);
  EXPECT_EQ(reports.front().led, rainbow_led(1));
  // Each report is the colour of a later hue than the one before (several hues share a colour
  // at this low value, and the board reports changes only).
  int hue = 1;
  long walked = 0;
  Progress progress = {{reports.front().at, 0}};
  // How many hues after `from` the colour `led` is; 256 if none.
  auto steps_to = [](int from, const LedState& led) {
    int step = 1;
    while (step < 256 && rainbow_led((from + step) % 256) != led) {
      step++;
    }
    return step;
  };
  // A colour the board showed while the firmware was between its duty-cycle writes (a busy
  // machine can leave it so for a while) is no hue; the next report completes it.
  size_t under_way = 0;
  for (size_t i = 1; i < reports.size(); i++) {
    SCOPED_TRACE(i);
    const int step = steps_to(hue, reports[i].led);
    if (step >= 64 && i + 1 < reports.size() && steps_to(hue, reports[i + 1].led) < 64) {
      under_way++;
      continue;
    }
    ASSERT_LT(step, 64) << "not a colour of the hues that follow";
    hue = (hue + step) % 256;
    walked += step;
    progress.emplace_back(reports[i].at, walked);
  }
  EXPECT_LE(under_way, reports.size() / 4);
  // A hue every 16 ms: over the whole run never faster; where nothing holds the co-processor
  // back, at that pace.
  const long ms = ms_between(reports.front(), reports.back());
  ASSERT_GT(ms, 1000);
  const double ms_per_hue = static_cast<double>(ms) / static_cast<double>(walked);
  EXPECT_GE(ms_per_hue, 12.0);
  EXPECT_LE(fastest_ms_per_step(progress, 500ms), 24.0);
}

TEST_F(StatusLight, BrightnessScalesAtOnceAndOutlivesPresets) {
  ASSERT_GE(run(LightPreset::kStaticColor, Rgb{255, 255, 255}, lit(255, 255, 255)), 0);
  const struct {
    float brightness;
    LedState led;
  } kSteps[] = {
      {0.5F, lit(60, 60, 60)},
      {0.0F, lit(0, 0, 0)},
      {1.0F, lit(255, 255, 255)},
      {0.25F, lit(14, 14, 14)},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.brightness);
    const size_t from = session_.led_count();
    session_.light(encode_set_brightness(step.brightness));
    EXPECT_GE(session_.wait_led(step.led, from), 0);
  }
  session_.light(encode_set_brightness(0.5F));
  ASSERT_GE(session_.wait_led(lit(60, 60, 60), 0), 0);
  ASSERT_GE(run(LightPreset::kOff, Rgb{}, kLedOff), 0);
  EXPECT_GE(run(LightPreset::kStaticColor, Rgb{255, 0, 128}, lit(60, 0, 30)), 0);
}

TEST_F(StatusLight, MalformedCommandsAreDroppedWithALogLine) {
  ASSERT_GE(run(LightPreset::kStaticColor, Rgb{0, 255, 0}, lit(0, 255, 0)), 0);
  const size_t before = session_.led_count();
  const std::vector<uint8_t> short_command = {1, 0, 0, 255, 255};
  ASSERT_EQ(session_.link().send(vyxel::link::kChannelStatusLights, short_command, kDeadline),
            short_command.size());
  vyxel::link::LightCommand unknown_id = encode_run_preset(LightPreset::kOff, Rgb{});
  unknown_id[8] = 2;
  vyxel::link::LightCommand unknown_preset = encode_run_preset(LightPreset::kOff, Rgb{});
  unknown_preset[0] = 9;
  session_.light(unknown_id);
  session_.light(unknown_preset);
  session_.light(encode_set_brightness(1.5F));
  session_.light(encode_set_brightness(NAN));
  for (const char* line : {"Dropped command of 5 bytes",
                           "Dropped unknown command 2",
                           "Dropped unknown preset 9",
                           "Dropped brightness outside 0..1"}) {
    EXPECT_NE(session_.sim().wait_for_line(line, kDeadline), "") << line;
  }
  // Nothing changed, and the service still listens.
  EXPECT_EQ(session_.led_count(), before);
  ASSERT_GE(run(LightPreset::kStaticColor, Rgb{0, 0, 255}, lit(0, 0, 255)), 0);
  EXPECT_EQ(session_.link().state(), vyxel::link::LinkState::kInSync);
}

// vyxel-host light: the preset, its colour and the brightness, as the LED shows them.
TEST(LightTool, RunsAPresetWithColourAndBrightness) {
  StateDir dir;
  SimProcess sim(dir.path());
  BoardClient board(dir.path());
  EXPECT_EQ(run_host("--sim " + dir.path() + " light static '#FF8000' --brightness 0.5").output,
            "light: static #FF8000 brightness 0.50\n");
  EXPECT_EQ(board.wait_for("led 60 30 0"), "led 60 30 0");
  EXPECT_EQ(run_host("--sim " + dir.path() + " light off").output, "light: off\n");
  EXPECT_EQ(board.wait_for("led off"), "led off");
}

// Start held at power-on with the host link down: the start-up hook's light sequences.
TEST(UpdateHook, WarnsThenShowsUpdateModeUntilTheLinkSyncs) {
  Session session({"button start down"});
  const LedState orange = lit(255, 165, 0);
  const LedState red = lit(255, 0, 0);
  const long warn = session.wait_steady_led(orange, 0, kBoot);
  ASSERT_GE(warn, 0) << session.log();
  const long update = session.wait_steady_led(red, static_cast<size_t>(warn), kDeadline, 1500ms);
  ASSERT_GE(update, 0) << session.log();
  std::vector<LedReport> leds = session.leds();
  for (const LedReport& report :
       steady_only(std::vector<LedReport>(leds.begin() + warn, leds.begin() + update))) {
    EXPECT_TRUE(report.led == orange || report.led == lit(0, 0, 0));
  }
  // Three seconds of warning; the first orange may have been seen a little late, and a busy
  // machine may stretch the hook's waits.
  const long warned = ms_between(leds[warn], leds[update]);
  EXPECT_GE(warned, 2000);
  EXPECT_LE(warned, 6000);
  // Red stayed for 1.5 s above: the update mode holds while the host stays away.
  ASSERT_NO_FATAL_FAILURE(session.start_link());
  EXPECT_GE(session.wait_led(kLedOff, static_cast<size_t>(update)), 0);
  EXPECT_NE(session.log().find("Update mode: waiting for the host"), std::string::npos);
}

TEST(UpdateHook, ReleasingStartDuringTheWarningAborts) {
  Session session({"button start down"});
  const long warn = session.wait_steady_led(lit(255, 165, 0), 0, kBoot);
  ASSERT_GE(warn, 0) << session.log();
  std::this_thread::sleep_for(500ms);  // the user holds on for a moment
  const auto released = Clock::now();
  session.board("button start up");
  const long off = session.wait_led(kLedOff, static_cast<size_t>(warn));
  ASSERT_GE(off, 0) << session.log();
  const std::vector<LedReport> leds = session.leds();
  // Released well within the three seconds of warning (unless the machine held this test back
  // for seconds), and the light goes out soon after, not at the warning's end.
  ASSERT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(released - leds[warn].at).count(),
            2000)
      << "the test released the button too late to be within the warning";
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(leds[off].at - released).count(),
            2000);
  for (const LedReport& report :
       steady_only(std::vector<LedReport>(leds.begin() + warn, leds.begin() + off))) {
    EXPECT_NE(report.led, lit(255, 0, 0));
  }
  // The update mode never comes.
  EXPECT_EQ(session.wait_steady_led(lit(255, 0, 0), static_cast<size_t>(off), 4000ms), -1);
}

}  // namespace
