// vyxel-host subcommands of the controls and the status light:
//   input watch [--count N] [--timeout S]   print the input events (channel 0) as they arrive
//   light PRESET [#RRGGBB] [--brightness B] run a light preset (channel 3)
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "host_tool.h"
#include "vyxel/link/device_io.h"

namespace {

using vyxel::host::Context;
using vyxel::host::print_line;
using vyxel::host::seconds;
using vyxel::host::stop_requested;
using vyxel::link::Frame;

// The fields are filled by the CLI11 options in add_input_commands. The instance they live in is
// static, so it still exists when the run lambda reads it after parsing.
struct WatchOptions {
  int count = 0;       // 0: until interrupted
  double timeout = 0;  // 0: no limit
  double sync_timeout = 10;
};

// Two threads share the counter: the link's handler prints each event and counts it under the
// mutex. The calling thread checks every 50 ms for three things: the count being reached (0), the
// deadline passing, or a pending SIGINT/SIGTERM (0).
int run_watch(Context& context, const WatchOptions& options) {
  std::mutex mutex;
  int events = 0;
  // This is declared after mutex and events, so it is destroyed first. The handler is cleared
  // before the locals it captures by reference go away.
  vyxel::host::HandlersScope handlers(context.link);
  // The handler is set before bring_in_sync starts the link, so events sent right after the sync
  // have a handler to land in.
  context.link.set_channel_handler(vyxel::link::kChannelInput, [&](const Frame& frame) {
    const std::optional<vyxel::link::InputEvent> event =
        vyxel::link::decode_input_event(frame.data);
    // Malformed frames are reported on stderr and do not count toward --count.
    if (!event) {
      std::fprintf(
          stderr, "vyxel-host: dropped a malformed input event (%zu bytes)\n", frame.data.size());
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Once the count is reached, further events are dropped until the polling loop notices, which
    // takes at most about 50 ms.
    if (options.count > 0 && events >= options.count) {
      return;  // enough: the rest is not asked for
    }
    print_line(vyxel::link::describe(*event));
    events++;
  });
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  // The deadline is computed even when --timeout is 0, but it is only checked when timeout > 0.
  const auto deadline = std::chrono::steady_clock::now() + seconds(options.timeout);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (options.count > 0 && events >= options.count) {
        return 0;
      }
    }
    if (options.timeout > 0 && std::chrono::steady_clock::now() >= deadline) {
      // Example: --count 3 --timeout 5 with only two events in 5 s ends with 1, because the
      // asked-for number never arrived. Without --count, running out of time is a normal end and
      // returns 0.
      return options.count > 0 ? 1 : 0;
    }
    // The 50 ms wait for a signal also paces the loop, so it does not spin.
    if (stop_requested(std::chrono::milliseconds(50))) {
      return 0;
    }
  }
}

struct LightOptions {
  std::string preset;
  std::string color = "#FFFFFF";
  std::optional<double> brightness;
  double sync_timeout = 10;
};

// Preset, colour and brightness are all checked before the link is started. Bad input returns 2
// without any traffic; sync or send failures return 1.
int run_light(Context& context, const LightOptions& options) {
  const std::optional<vyxel::link::LightPreset> preset = vyxel::link::parse_preset(options.preset);
  if (!preset) {
    std::fprintf(stderr,
                 "vyxel-host: unknown preset '%s' (off, static, fade, rainbow, blink)\n",
                 options.preset.c_str());
    return 2;
  }
  const std::optional<vyxel::link::Rgb> color = vyxel::link::parse_color(options.color);
  if (!color) {
    std::fprintf(stderr, "vyxel-host: colour '%s' is not #RRGGBB\n", options.color.c_str());
    return 2;
  }
  // Written as a negated range test so that NaN is rejected too, since every comparison with NaN
  // is false.
  if (options.brightness && !(*options.brightness >= 0.0 && *options.brightness <= 1.0)) {
    std::fprintf(stderr, "vyxel-host: brightness must lie in 0..1\n");
    return 2;
  }
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  const auto timeout = std::chrono::seconds(5);
  // Brightness goes as its own frame ahead of the preset. A send count different from the command
  // size ends with 1 before the preset is sent.
  if (options.brightness) {
    const vyxel::link::LightCommand command =
        vyxel::link::encode_set_brightness(static_cast<float>(*options.brightness));
    if (context.link.send(vyxel::link::kChannelStatusLights, command, timeout) != command.size()) {
      std::fprintf(stderr, "vyxel-host: the brightness was not sent\n");
      return 1;
    }
  }
  const vyxel::link::LightCommand command = vyxel::link::encode_run_preset(*preset, *color);
  if (context.link.send(vyxel::link::kChannelStatusLights, command, timeout) != command.size()) {
    std::fprintf(stderr, "vyxel-host: the preset was not sent\n");
    return 1;
  }
  std::string line = std::string("light: ") + vyxel::link::to_string(*preset);
  // Off and rainbow are printed without a colour ("light: rainbow"), although the colour is still
  // encoded into the preset frame.
  if (*preset != vyxel::link::LightPreset::kOff && *preset != vyxel::link::LightPreset::kRainbow) {
    // Eight bytes hold '#', six hex digits and the terminating NUL.
    char hex[8];
    std::snprintf(hex, sizeof(hex), "#%02X%02X%02X", color->r, color->g, color->b);
    line += std::string(" ") + hex;
  }
  if (options.brightness) {
    char text[32];
    // Example: --brightness 0.5 appends " brightness 0.50".
    std::snprintf(text, sizeof(text), " brightness %.2f", *options.brightness);
    line += text;
  }
  print_line(line);
  return 0;
}

void add_input_commands(CLI::App& app, std::vector<vyxel::host::Command>& commands) {
  // This is static so the captureless run lambda can reach the parsed values after
  // add_input_commands has returned.
  static WatchOptions watch_options;
  CLI::App* input = vyxel::host::add_command(app,
                                             "input",
                                             "the controls: buttons, switch, encoder",
                                             "vyxel-host --sim run input watch --count 3");
  // "input" on its own is rejected by CLI11; exactly one of its subcommands must follow.
  input->require_subcommand(1);
  CLI::App* watch = vyxel::host::add_command(*input,
                                             "watch",
                                             "print input events as they arrive",
                                             "vyxel-host --sim run input watch --count 2\n"
                                             "button ok press\n"
                                             "button ok release");
  watch->add_option("--count", watch_options.count, "stop after this many events");
  watch->add_option("--timeout", watch_options.timeout, "stop after this many seconds");
  watch->add_option("--sync-timeout", watch_options.sync_timeout, "seconds to wait for the sync")
      ->capture_default_str();
  // Only watch gets a Command; the input group itself has nothing to run.
  commands.push_back({watch, [](Context& context) { return run_watch(context, watch_options); }});

  static LightOptions light_options;
  CLI::App* light = vyxel::host::add_command(app,
                                             "light",
                                             "run a status light preset",
                                             "vyxel-host --sim run light static '#FF8000' "
                                             "--brightness 0.5\n"
                                             "light: static #FF8000 brightness 0.50");
  light->add_option("preset", light_options.preset, "off, static, fade, rainbow or blink")
      ->required();
  light->add_option("color", light_options.color, "colour #RRGGBB")->capture_default_str();
  // The std::optional stays empty unless --brightness is given, and then no brightness frame is
  // sent.
  light->add_option("--brightness", light_options.brightness, "overall brightness 0..1");
  light->add_option("--sync-timeout", light_options.sync_timeout, "seconds to wait for the sync")
      ->capture_default_str();
  commands.push_back({light, [](Context& context) { return run_light(context, light_options); }});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_input_commands);
