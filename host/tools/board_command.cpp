// vyxel-host board: a live panel of the device's controls and status light in the terminal.
// It plays the host: input events come over the link (channel 0); with --sim the LED comes
// from the simulated board's reports, and keys work the board's controls:
//   o / b / s    press or release Ok, Back, Start      1..5   slide the switch
//   + / -        turn the encoder a detent             q, Ctrl+C   quit
// and on either: l runs the next status light preset (static, blink, fade, rainbow, off).
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host_tool.h"
#include "vyxel/link/device_io.h"
#include "vyxel/link/sim_transport.h"

namespace {

using vyxel::host::Context;
using vyxel::link::Button;
using vyxel::link::ButtonAction;
using vyxel::link::InputDevice;
using vyxel::link::InputEvent;
using vyxel::link::LedState;
using vyxel::link::SwitchPosition;

// How many recent events are kept, and how many rows render always draws for them.
constexpr size_t kRecentEvents = 6;
// The order in which l steps through the presets; PanelState::next_preset indexes this array and
// wraps after the last entry.
constexpr vyxel::link::LightPreset kPresetCycle[] = {vyxel::link::LightPreset::kStaticColor,
                                                     vyxel::link::LightPreset::kBlink,
                                                     vyxel::link::LightPreset::kFade,
                                                     vyxel::link::LightPreset::kRainbow,
                                                     vyxel::link::LightPreset::kOff};
// The colour sent with every preset that l runs.
constexpr vyxel::link::Rgb kPanelColor = {255, 165, 0};
// The switch's positions as they sit on the device, top to bottom.
constexpr SwitchPosition kSwitchOrder[] = {SwitchPosition::kBusy,
                                           SwitchPosition::kStatus,
                                           SwitchPosition::kOff,
                                           SwitchPosition::kApps,
                                           SwitchPosition::kSettings};

// What the panel shows; shared between the link's and the board's threads and the screen.
struct PanelState {
  // Guards every field below. The link and board handlers, next_light and board_line_for's toggle
  // take it, and render runs while the main loop holds it.
  std::mutex mutex;
  // Only the simulated board's reports set this, so it stays nullopt on a serial link.
  std::optional<LedState> led;  // nullopt: not known (yet)
  // Indexed by Button; set only by input events arriving over the link, not by the keys sent to
  // the board.
  std::array<bool, vyxel::link::kButtonCount> held{};
  // nullopt until the first switch event arrives, and then no switch keycap is highlighted.
  std::optional<SwitchPosition> position;
  // Running sum of encoder deltas: detents of +1, +1 and -1 leave 1.
  long encoder = 0;
  // Newest event first, trimmed to kRecentEvents by apply.
  std::deque<std::string> recent;
  // A single message line, replaced by the latest board error, dropped event or light result.
  std::string note;
  size_t next_preset = 0;
  // Starts true so the first pass of the main loop draws the panel; the loop clears it each time
  // it renders.
  bool dirty = true;
};

// The terminal in raw mode on the alternate screen, restored however the panel ends.
class RawTerminal {
 public:
  // Terminal settings are changed only when standard input is a terminal whose settings could be
  // read; the alternate screen is entered either way.
  RawTerminal() {
    active_ = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0;
    if (active_) {
      termios raw = saved_;
      // Without ICANON, keys arrive without Enter. Without ISIG, Ctrl+C arrives as byte 0x03
      // rather than a signal, which is why the main loop treats 0x03 as quit.
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
      // IXON off lets Ctrl+S and Ctrl+Q through as bytes; ICRNL off keeps Enter from being turned
      // into a newline.
      raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
      // VMIN and VTIME of 0 make read return at once with whatever is buffered; poll does the
      // waiting.
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    // Switch to the alternate screen and hide the cursor.
    std::fputs("\033[?1049h\033[?25l", stdout);
    std::fflush(stdout);
  }
  ~RawTerminal() {
    // Resets colours, shows the cursor and leaves the alternate screen, then puts back the saved
    // settings.
    std::fputs("\033[0m\033[?25h\033[?1049l", stdout);
    std::fflush(stdout);
    if (active_) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
  }
  // Not copyable, so the saved settings are restored exactly once.
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  bool active_ = false;
  termios saved_{};
};

// The caller holds state.mutex.
void apply(PanelState& state, const InputEvent& event) {
  switch (event.device) {
    case InputDevice::kButton:
      // A press marks the button held; any other action marks it released.
      state.held[static_cast<size_t>(event.button)] = event.action == ButtonAction::kPress;
      break;
    case InputDevice::kSwitch:
      state.position = event.position;
      break;
    case InputDevice::kEncoder:
      state.encoder += event.encoder_delta;
      break;
  }
  state.recent.push_front(vyxel::link::describe(event));
  if (state.recent.size() > kRecentEvents) {
    state.recent.pop_back();
  }
  state.dirty = true;
}

// With no report yet, the text depends on whether a simulated board exists to send one.
std::string led_text(const std::optional<LedState>& led, bool simulated) {
  if (!led) {
    return simulated ? "\033[2m(waiting for the board)\033[0m" : "\033[2m(not visible here)\033[0m";
  }
  if (!led->lit) {
    return "\033[48;2;24;24;24m        \033[0m  off";
  }
  // A swatch in 24-bit background colour, then hex and decimal, e.g. (255, 165, 0) shows "#FFA500
  // (255 165 0)".
  char text[96];
  std::snprintf(text,
                sizeof(text),
                "\033[48;2;%u;%u;%um        \033[0m  #%02X%02X%02X  (%u %u %u)",
                led->color.r,
                led->color.g,
                led->color.b,
                led->color.r,
                led->color.g,
                led->color.b,
                led->color.r,
                led->color.g,
                led->color.b);
  return text;
}

std::string link_text(vyxel::link::LinkState link) {
  // kOutOfSync, and any value not listed, falls through to the red text.
  switch (link) {
    case vyxel::link::LinkState::kInSync:
      return "\033[32min sync\033[0m";
    case vyxel::link::LinkState::kSyncing:
      return "\033[33msyncing\033[0m";
    case vyxel::link::LinkState::kOutOfSync:
      break;
  }
  return "\033[31mout of sync\033[0m";
}

// Called while the main loop holds state.mutex.
void render(PanelState& state,
            vyxel::link::LinkState link,
            const std::string& where,
            bool simulated) {
  // Homes the cursor and clears the screen. The whole frame is built into one string and written
  // with a single fputs.
  std::string screen = "\033[H\033[2J";
  // Each row ends by clearing the rest of the terminal line.
  auto line = [&screen](const std::string& text) { screen += text + "\033[K\r\n"; };
  line("\033[1m VYXEL board\033[0m  " + where);
  line("");
  line("  Status LED   " + led_text(state.led, simulated));
  line("");
  // Keycaps: grey when open, bright when closed or selected.
  auto cap = [](const std::string& name, bool on) {
    return on ? " \033[48;5;252;38;5;16;1m " + name + " \033[0m"
              : " \033[48;5;237;38;5;250m " + name + " \033[0m";
  };
  std::string position_row = "  Switch      ";
  for (SwitchPosition position : kSwitchOrder) {
    position_row += cap(vyxel::link::to_string(position), state.position == position);
  }
  line(position_row);
  std::string buttons_row = "  Buttons     ";
  for (size_t i = 0; i < vyxel::link::kButtonCount; i++) {
    buttons_row += cap(vyxel::link::to_string(static_cast<Button>(i)), state.held[i]);
  }
  line(buttons_row);
  line("");
  line("  Encoder      " + std::to_string(state.encoder));
  line("  Link         " + link_text(link));
  line("");
  line("  Recent events");
  // Always draws kRecentEvents rows, blank when fewer events exist, so the rows below keep their
  // place.
  for (size_t i = 0; i < kRecentEvents; i++) {
    line(i < state.recent.size() ? "    " + state.recent[i] : "");
  }
  line("");
  // The key hint shows only with a simulated board, since only it takes board lines.
  if (simulated) {
    line(
        "\033[2m  o/b/s press or release a button   1-5 slide the switch   +/- turn the "
        "knob\033[0m");
  }
  line("\033[2m  l next light preset   q quit\033[0m");
  if (!state.note.empty()) {
    line("  " + state.note);
  }
  std::fputs(screen.c_str(), stdout);
  std::fflush(stdout);
}

// A key pressed in the panel: the board line it stands for, or "" for none.
std::string board_line_for(char key, PanelState& state) {
  // Reads held under the lock and asks for the opposite, so o sends "down" while Ok is released
  // and "up" while it is held.
  auto toggle = [&state](Button button, const char* name) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return std::string("button ") + name +
           (state.held[static_cast<size_t>(button)] ? " up" : " down");
  };
  switch (key) {
    case 'o':
      return toggle(Button::kOk, "ok");
    case 'b':
      return toggle(Button::kBack, "back");
    case 's':
      return toggle(Button::kStart, "start");
    case '+':
    // '=' works the same as '+'.
    case '=':
      return "encoder 1";
    case '-':
      return "encoder -1";
    default:
      break;
  }
  if (key >= '1' && key <= '5') {
    // '1' to '5' index kSwitchOrder top to bottom, e.g. '3' sends "switch " plus kOff's name.
    return std::string("switch ") + vyxel::link::to_string(kSwitchOrder[key - '1']);
  }
  return "";
}

// Runs the next preset of the cycle in the panel's colour.
void next_light(vyxel::link::Link& link, PanelState& state) {
  vyxel::link::LightPreset preset;
  {
    // The preset is picked and the index advanced under the lock; the send below runs without it,
    // so the handlers are not blocked for up to a second.
    std::lock_guard<std::mutex> lock(state.mutex);
    preset = kPresetCycle[state.next_preset];
    state.next_preset = (state.next_preset + 1) % std::size(kPresetCycle);
  }
  const vyxel::link::LightCommand command = vyxel::link::encode_run_preset(preset, kPanelColor);
  // Counts as sent only when the link is in sync and the whole command went out; out of sync, no
  // send is attempted.
  const bool sent =
      link.state() == vyxel::link::LinkState::kInSync &&
      link.send(vyxel::link::kChannelStatusLights, command, std::chrono::milliseconds(1000)) ==
          command.size();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.note =
      std::string("light: ") + vyxel::link::to_string(preset) + (sent ? "" : " (not sent)");
  state.dirty = true;
}

int run_board(Context& context, double sync_timeout) {
  PanelState state;
  vyxel::host::HandlersScope handlers(context.link);
  // Non-null only with the simulated transport; null means a serial link, with no LED reports and
  // no key controls.
  auto* board = dynamic_cast<vyxel::link::SimTransport*>(&context.link.transport());
  // Clears the board-line handler on every way out of run_board, because the handler refers to the
  // local state.
  struct BoardLinesScope {
    vyxel::link::SimTransport* board;
    ~BoardLinesScope() {
      if (board != nullptr) {
        board->set_board_line_handler(nullptr);
      }
    }
  } board_lines{board};
  if (board != nullptr) {
    board->set_board_line_handler([&state](const std::string& line) {
      std::optional<LedState> led = vyxel::link::parse_led_line(line);
      std::lock_guard<std::mutex> lock(state.mutex);
      if (led) {
        state.led = led;
      } else if (line.rfind("error ", 0) == 0) {
        state.note = "board: " + line;
      }
      state.dirty = true;
    });
    // Asks the board for its current LED state, so the panel need not wait for a change.
    board->send_board_line("led");
  }
  context.link.set_channel_handler(vyxel::link::kChannelInput, [&state](const auto& frame) {
    std::optional<InputEvent> event = vyxel::link::decode_input_event(frame.data);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!event) {
      state.note = "dropped a malformed input event";
      state.dirty = true;
      return;
    }
    apply(state, *event);
  });
  // Link events only force a redraw; the loop reads the link state itself.
  context.link.set_event_handler([&state](const vyxel::link::LinkEvent&) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.dirty = true;
  });

  RawTerminal terminal;
  // Shared with the syncer, which stops retrying once it is set.
  std::atomic<bool> quit{false};
  // The sync runs beside the screen, so the panel shows the link coming up. A co-processor that
  // synced with an earlier host is asked for a re-sync, which also makes it announce what is
  // held and where the switch stands.
  std::thread syncer([&] {
    context.link.start();
    const auto deadline = std::chrono::steady_clock::now() + vyxel::host::seconds(sync_timeout);
    // A co-processor already waiting syncs within 300 ms; otherwise each resync gets 2 s until the
    // deadline or quit.
    if (context.link.wait_in_sync(std::chrono::milliseconds(300))) {
      return;
    }
    while (!quit && std::chrono::steady_clock::now() < deadline) {
      if (context.link.resync(std::chrono::milliseconds(2000))) {
        return;
      }
    }
  });

  const std::string where = context.sim_dir.empty() ? "serial" : "sim " + context.sim_dir;
  // The link state last drawn; a change forces a redraw even when nothing marked the state dirty.
  vyxel::link::LinkState shown_link = context.link.state();
  while (!quit) {
    const vyxel::link::LinkState link = context.link.state();
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.dirty || link != shown_link) {
        state.dirty = false;
        shown_link = link;
        render(state, link, where, board != nullptr);
      }
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // The 50 ms poll bounds how long a change waits before it is drawn.
    if (poll(&input, 1, 50) > 0 && (input.revents & POLLIN) != 0) {
      char keys[16];
      const ssize_t n = read(STDIN_FILENO, keys, sizeof(keys));
      // On end of input, the 50 ms signal wait keeps this branch from spinning.
      if (n <= 0) {
        // Standard input is gone: keep showing until a signal ends the panel.
        if (vyxel::host::stop_requested(std::chrono::milliseconds(50))) {
          quit = true;
        }
        continue;
      }
      for (ssize_t i = 0; i < n; i++) {
        const char key = keys[i];
        if (key == 'q' || key == 'Q' || key == 0x03) {
          quit = true;
          break;
        }
        if (key == 'l' || key == 'L') {
          next_light(context.link, state);
          continue;
        }
        // Without a simulated board, keys other than q and l do nothing.
        const std::string line = board == nullptr ? "" : board_line_for(key, state);
        if (!line.empty()) {
          board->send_board_line(line);
        }
      }
    }
    // Checks for a pending SIGINT or SIGTERM without waiting.
    if (vyxel::host::stop_requested(std::chrono::milliseconds(0))) {
      quit = true;
    }
  }
  // Joined before returning because the syncer captures locals by reference; quit lets it stop
  // within one resync attempt.
  syncer.join();
  return 0;
}

void add_board_commands(CLI::App& app, std::vector<vyxel::host::Command>& commands) {
  // Static because the option binds to it, and the command's lambda reads it without capturing.
  static double sync_timeout = 30;
  CLI::App* board = vyxel::host::add_command(
      app,
      "board",
      "live panel of the LED, switch, buttons, encoder and link (q quits)",
      "vyxel-host --sim run board\n"
      "keys: o b s press or release Ok, Back, Start; 1..5 slide the switch; + - turn the\n"
      "encoder; l runs the next light preset; q quits");
  board->add_option("--sync-timeout", sync_timeout, "seconds to keep trying the sync")
      ->capture_default_str();
  commands.push_back({board, [](Context& context) { return run_board(context, sync_timeout); }});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_board_commands);
