// vyxel-host matter: the co-processor's Matter device (channel 8) and its factory data.
//   matter status                 the switch and the number of fabrics
//   matter on | off               set the switch
//   matter startup MODE           the switch at power-up: off, on, toggle or previous
//   matter commission             open the commissioning window; print the pairing codes and the
//                                 QR code
//   matter reset                  factory reset of Matter: fabrics, configuration, key-value store
//   matter watch [--count N] [--timeout S]   print the frames as they arrive
//   matter provision [--passcode N] [--discriminator N] [--vendor-id N] [--product-id N]
//                    [--serial TEXT] [--wipe] [--out DIR]
//                                 write test factory data through the key tool (crypto write)
#include <qrencode.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "host_tool.h"
#include "vyxel/link/cli_session.h"
#include "vyxel/link/matter.h"

namespace {

using vyxel::host::Context;
using vyxel::host::print_line;
using vyxel::host::seconds;
using vyxel::host::stop_requested;
using namespace vyxel::link::matter;

// One set of options serves every matter subcommand, and only one subcommand runs per invocation.
// The provision numbers are kept as text so parse_number can accept 0x prefixes and check each
// range itself.
struct MatterOptions {
  double timeout = 10;
  double sync_timeout = 10;
  std::string mode;
  int count = 0;
  double watch_for = 0;
  // provision
  std::string passcode = "20202021";
  std::string discriminator = "3840";
  std::string vendor_id = "0xFFF1";
  std::string product_id = "0x8000";
  std::string serial = "VYX-0001";
  bool wipe = false;
  std::string out_dir;
  double command_timeout = 30;
};

// This is a file-level object bound to the CLI options. The run functions read it only after CLI11
// has parsed the command line.
MatterOptions options;

// The switch and fabric count the device announces after the link syncs.
struct Announcement {
  bool switch_on = false;
  uint8_t fabrics = 0;
};

// Syncs the link, then waits first for a switch-state frame and then for a fabric-count frame.
// Each wait gets the full --timeout, so the worst case is about twice --timeout. On failure the
// reason is printed (bring_in_sync prints its own) and nullopt is returned.
std::optional<Announcement> connect(Context& context, MatterClient& client) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return std::nullopt;
  }
  const auto timeout = seconds(options.timeout);
  std::optional<Message> state = client.wait(FrameType::kSwitchState, timeout);
  std::optional<Message> fabrics = client.wait(FrameType::kFabricCountUpdate, timeout);
  if (!state || !fabrics) {
    std::fprintf(stderr,
                 "vyxel-host: Matter did not answer within %.0f s (not provisioned? see "
                 "'vyxel-host matter provision')\n",
                 options.timeout);
    return std::nullopt;
  }
  return Announcement{state->switch_on, fabrics->fabric_count};
}

// The client is declared before the HandlersScope, so at return the handlers are cleared before
// the client is destroyed.
int run_status(Context& context) {
  MatterClient client(context.link);
  vyxel::host::HandlersScope handlers(context.link);
  std::optional<Announcement> now = connect(context, client);
  if (!now) {
    return 1;
  }
  print_line(std::string("switch ") + (now->switch_on ? "on" : "off"));
  print_line("fabrics " + std::to_string(now->fabrics));
  return 0;
}

// Sends the new switch value. It only waits for a confirming switch-state frame when the announced
// state differs from the requested one.
int run_switch(Context& context, bool on) {
  MatterClient client(context.link);
  vyxel::host::HandlersScope handlers(context.link);
  std::optional<Announcement> now = connect(context, client);
  if (!now) {
    return 1;
  }
  // false means the link did not accept the frame within --timeout.
  if (!client.set_switch(on, seconds(options.timeout))) {
    std::fprintf(stderr, "vyxel-host: the link did not take the frame\n");
    return 1;
  }
  // A switch already in that state does not change, and nothing is reported.
  if (now->switch_on != on &&
      !client.wait(
          [on](const Message& m) { return m.type == FrameType::kSwitchState && m.switch_on == on; },
          seconds(options.timeout))) {
    std::fprintf(stderr, "vyxel-host: the switch did not change within %.0f s\n", options.timeout);
    return 1;
  }
  print_line(std::string("switch ") + (on ? "on" : "off"));
  return 0;
}

// The mode is parsed before anything touches the link, so a bad mode returns 2 without syncing.
int run_startup(Context& context) {
  std::optional<StartupMode> mode = parse_startup_mode(options.mode);
  if (!mode) {
    std::fprintf(stderr,
                 "vyxel-host: unknown start-up mode '%s' (off, on, toggle, previous)\n",
                 options.mode.c_str());
    return 2;
  }
  MatterClient client(context.link);
  vyxel::host::HandlersScope handlers(context.link);
  if (!connect(context, client)) {
    return 1;
  }
  // The parsed StartupMode is sent as its underlying byte value.
  if (!client.set_startup_mode(static_cast<uint8_t>(*mode), seconds(options.timeout))) {
    std::fprintf(stderr, "vyxel-host: the link did not take the frame\n");
    return 1;
  }
  print_line("start-up mode " + to_string(*mode));
  return 0;
}

// The QR code in the terminal: two module rows per text line with half blocks, dark on a light
// background, with a quiet zone.
void draw_qr(const std::string& text) {
  // Version 0 lets libqrencode pick the smallest symbol that fits; the level is M, the data is
  // encoded as 8-bit bytes, and case is kept (last argument 1).
  QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (qr == nullptr) {
    std::fprintf(stderr, "vyxel-host: the QR code could not be drawn\n");
    return;
  }
  const int quiet = 2;
  // Example: a 21-module code gives size 25. The loop below then draws 13 text lines (y = 0, 2, …,
  // 24), and the last one has only a top half.
  const int size = qr->width + 2 * quiet;
  // Maps padded coordinates to module coordinates. Anything outside the symbol is light, which
  // forms the quiet zone; inside, bit 0 of each data byte marks a dark module.
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= qr->width || y >= qr->width) {
      return false;
    }
    return (qr->data[y * qr->width + x] & 1) != 0;
  };
  for (int y = 0; y < size; y += 2) {
    std::string line = "\x1b[30;107m";  // black on bright white
    for (int x = 0; x < size; x++) {
      const bool top = dark(x, y);
      const bool bottom = y + 1 < size && dark(x, y + 1);
      // Full block when both rows are dark, upper half block for only the top, lower half block
      // for only the bottom, space for neither.
      line += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    line += "\x1b[0m";
    print_line(line);
  }
  // Only reached when encoding succeeded; the null path above returns without anything to free.
  QRcode_free(qr);
}

int run_commission(Context& context) {
  MatterClient client(context.link);
  vyxel::host::HandlersScope handlers(context.link);
  if (!connect(context, client)) {
    return 1;
  }
  if (!client.commission(seconds(options.timeout))) {
    std::fprintf(stderr, "vyxel-host: the link did not take the frame\n");
    return 1;
  }
  // Pairing codes are awaited only after the commission frame was taken by the link.
  std::optional<Message> codes = client.wait(FrameType::kPairingCodes, seconds(options.timeout));
  if (!codes) {
    std::fprintf(stderr, "vyxel-host: no pairing codes within %.0f s\n", options.timeout);
    return 1;
  }
  // A frame with empty codes is treated as a failure (exit 1), just like a missing frame.
  if (codes->qr_code.empty() || codes->manual_code.empty()) {
    std::fprintf(stderr, "vyxel-host: the co-processor has no pairing codes (factory data?)\n");
    return 1;
  }
  print_line("QR payload:  " + codes->qr_code);
  print_line("Manual code: " + codes->manual_code);
  draw_qr(codes->qr_code);
  print_line("The commissioning window is open for 15 minutes.");
  return 0;
}

// Sends the reset, then waits until a fabric-count frame reports 0. It skips that wait when the
// announced count was already 0, since then nothing would be reported.
int run_reset(Context& context) {
  MatterClient client(context.link);
  vyxel::host::HandlersScope handlers(context.link);
  std::optional<Announcement> now = connect(context, client);
  if (!now) {
    return 1;
  }
  if (!client.reset(seconds(options.timeout))) {
    std::fprintf(stderr, "vyxel-host: the link did not take the frame\n");
    return 1;
  }
  // Each removed fabric is reported, down to none.
  if (now->fabrics > 0 && !client.wait(
                              [](const Message& m) {
                                return m.type == FrameType::kFabricCountUpdate &&
                                       m.fabric_count == 0;
                              },
                              seconds(options.timeout))) {
    std::fprintf(
        stderr, "vyxel-host: the fabrics were not all removed within %.0f s\n", options.timeout);
    return 1;
  }
  print_line("factory reset: fabrics 0");
  return 0;
}

// Same scheme as the input watch: the handler counts under the mutex and the loop polls every 50
// ms. It returns 1 only when --for runs out before --count frames arrived.
int run_watch(Context& context) {
  std::mutex mutex;
  int seen = 0;
  MatterClient client(context.link);
  vyxel::host::HandlersScope handlers(context.link);
  // The handler is set before the link is started, so frames sent right after the sync are seen.
  client.set_handler([&](const Message& message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (options.count > 0 && seen >= options.count) {
      return;
    }
    print_line(describe(message));
    seen++;
  });
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + seconds(options.watch_for);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (options.count > 0 && seen >= options.count) {
        return 0;
      }
    }
    if (options.watch_for > 0 && std::chrono::steady_clock::now() >= deadline) {
      return options.count > 0 ? 1 : 0;
    }
    if (stop_requested(std::chrono::milliseconds(50))) {
      return 0;
    }
  }
}

// ---- provision ---------------------------------------------------------------------------------

unsigned long parse_number(const std::string& text, const char* what, unsigned long max) {
  // Base 0 accepts decimal, 0x hex and leading-0 octal. Example: "0xFFF1" gives 65521 and "3840"
  // gives 3840. "08" fails because parsing stops at the 8 and *end is not '\0'.
  char* end = nullptr;
  // errno is cleared so that an ERANGE seen afterwards can only come from this strtoul call.
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // The empty check is needed because strtoul on "" yields 0 with *end == '\0'. Example: a
  // discriminator of "70000" exceeds 0xFFFF and throws.
  if (text.empty() || *end != '\0' || errno != 0 || value > max) {
    throw std::invalid_argument(std::string("bad ") + what + " '" + text + "'");
  }
  return value;
}

// Runs one key-tool line; returns what it printed, or nullopt when the session failed.
std::optional<std::string> run_line(vyxel::link::CliSession& session, const std::string& line) {
  const auto timeout = seconds(options.command_timeout);
  // Output left over from earlier lines is discarded, so the result holds only what this line
  // printed; "\r" acts as the Enter key.
  session.take_output();
  if (!session.type(line + "\r", timeout) || !session.wait_prompt(timeout)) {
    return std::nullopt;
  }
  return vyxel::link::terminal_to_lines(session.take_output());
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // The stream's state after the write reports both a failed open and a failed write as false.
  return static_cast<bool>(out);
}

// All numbers are parsed and the factory data built before syncing, so any exception there returns
// 2 without touching the link. Key-tool failures return 1.
int run_provision(Context& context) {
  FactoryOptions factory;
  FactoryData data;
  try {
    factory.passcode =
        static_cast<uint32_t>(parse_number(options.passcode, "passcode", 0xFFFFFFFF));
    factory.discriminator =
        static_cast<uint16_t>(parse_number(options.discriminator, "discriminator", 0xFFFF));
    factory.vendor_id = static_cast<uint16_t>(parse_number(options.vendor_id, "vendor id", 0xFFFF));
    factory.product_id =
        static_cast<uint16_t>(parse_number(options.product_id, "product id", 0xFFFF));
    factory.serial = options.serial;
    data = make_test_factory_data(factory);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyxel-host: %s\n", e.what());
    return 2;
  }
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  // Set up after the sync, and declared before the session so the session is destroyed first.
  vyxel::host::HandlersScope handlers(context.link);
  vyxel::link::CliSession session(context.link);
  const auto timeout = seconds(options.command_timeout);
  if (!session.spawn(timeout) || !session.wait_prompt(timeout)) {
    std::fprintf(stderr, "vyxel-host: the session did not open\n");
    return 1;
  }
  // The wipe counts as done only if the key tool's answer contains "RET: 0"; whatever it printed
  // is shown otherwise.
  if (options.wipe) {
    std::optional<std::string> wiped = run_line(session, "crypto wipe 0");
    if (!wiped || wiped->find("RET: 0") == std::string::npos) {
      std::fprintf(stderr,
                   "vyxel-host: wiping the Main partition failed:\n%s\n",
                   wiped.value_or("(no answer)").c_str());
      return 1;
    }
  } else {
    // The key storage never replaces a record: an earlier provisioning stays.
    std::optional<std::string> present = run_line(session, "crypto read 0 14 4");
    if (!present) {
      std::fprintf(stderr, "vyxel-host: the key tool did not answer\n");
      return 1;
    }
    // A "SUCCESS" answer to the read means a record is already there. The run stops before writing
    // anything.
    if (present->find("SUCCESS") != std::string::npos) {
      std::fprintf(stderr,
                   "vyxel-host: the co-processor has Matter factory data already; --wipe erases "
                   "the key storage's Main partition first (its TLS keys too)\n");
      session.disconnect(timeout);
      return 1;
    }
  }
  // Records are written in order, and each answer must contain both "SUCCESS" and "RET: 0". The
  // first failure stops the run, and records written before it stay written.
  for (const FactoryRecord& record : data.records) {
    std::optional<std::string> printed = run_line(session, crypto_write_line(record));
    if (!printed || printed->find("SUCCESS") == std::string::npos ||
        printed->find("RET: 0") == std::string::npos) {
      std::fprintf(stderr,
                   "vyxel-host: writing %s (type %u, id %u) failed\n",
                   record.name.c_str(),
                   record.type,
                   record.id);
      session.disconnect(timeout);
      return 1;
    }
  }
  // The session is closed before the optional certificate files are written; those files only
  // touch the host's disk.
  session.disconnect(timeout);
  // Without --out no files are written. With it, five DER files are written into that directory,
  // which must already exist for the stream to open.
  if (!options.out_dir.empty()) {
    const std::string dir = options.out_dir + "/";
    if (!write_file(dir + "paa.der", data.paa) || !write_file(dir + "pai.der", data.pai) ||
        !write_file(dir + "dac.der", data.dac) ||
        !write_file(dir + "cd_signer.der", data.cd_signer) ||
        !write_file(dir + "cd.der", data.certification_declaration)) {
      std::fprintf(
          stderr, "vyxel-host: could not write the certificates to %s\n", options.out_dir.c_str());
      return 1;
    }
  }
  // Example: the defaults print "vendor 0xFFF1 product 0x8000 discriminator 3840 passcode
  // 20202021". With %08u, a passcode of 1234 shows as 00001234.
  char summary[200];
  std::snprintf(summary,
                sizeof(summary),
                "provisioned vendor 0x%04X product 0x%04X discriminator %u passcode %08u serial %s",
                factory.vendor_id,
                factory.product_id,
                factory.discriminator,
                factory.passcode,
                factory.serial.c_str());
  print_line(summary);
  print_line("Matter starts with the factory data at the next start of the co-processor.");
  return 0;
}

// common adds --timeout and --sync-timeout to the subcommands that go through connect. watch and
// provision add only --sync-timeout: watch uses --for instead, and provision uses
// --command-timeout.
void add_matter_commands(CLI::App& app, std::vector<vyxel::host::Command>& commands) {
  CLI::App* matter = vyxel::host::add_command(app,
                                              "matter",
                                              "the Matter device: switch, commissioning, reset",
                                              "vyxel-host --sim run matter status");
  // "matter" alone is rejected; exactly one of its subcommands must follow.
  matter->require_subcommand(1);
  auto common = [](CLI::App* sub) {
    sub->add_option("--timeout", options.timeout, "seconds to wait for the device")
        ->capture_default_str();
    sub->add_option("--sync-timeout", options.sync_timeout, "seconds to wait for the sync")
        ->capture_default_str();
  };
  CLI::App* status = vyxel::host::add_command(*matter,
                                              "status",
                                              "the switch and the number of fabrics",
                                              "vyxel-host --sim run matter status\n"
                                              "  switch off\n"
                                              "  fabrics 0");
  common(status);
  // run_status has the Command signature, so it is stored directly as the run function.
  commands.push_back({status, run_status});
  CLI::App* on = vyxel::host::add_command(
      *matter, "on", "turn the switch on", "vyxel-host --sim run matter on\n  switch on");
  common(on);
  commands.push_back({on, [](Context& context) { return run_switch(context, true); }});
  CLI::App* off = vyxel::host::add_command(
      *matter, "off", "turn the switch off", "vyxel-host --sim run matter off\n  switch off");
  common(off);
  commands.push_back({off, [](Context& context) { return run_switch(context, false); }});
  CLI::App* startup = vyxel::host::add_command(
      *matter, "startup", "the switch at power-up", "vyxel-host --sim run matter startup previous");
  startup->add_option("mode", options.mode, "off, on, toggle or previous")->required();
  common(startup);
  commands.push_back({startup, run_startup});
  CLI::App* commission =
      vyxel::host::add_command(*matter,
                               "commission",
                               "open the commissioning window, show the pairing codes",
                               "vyxel-host --sim run matter commission");
  common(commission);
  commands.push_back({commission, run_commission});
  CLI::App* reset = vyxel::host::add_command(*matter,
                                             "reset",
                                             "factory reset of Matter (fabrics, configuration)",
                                             "vyxel-host --sim run matter reset");
  common(reset);
  commands.push_back({reset, run_reset});
  CLI::App* watch = vyxel::host::add_command(*matter,
                                             "watch",
                                             "print the Matter frames as they arrive",
                                             "vyxel-host --sim run matter watch --for 60");
  // --count 0 and --for 0 are the defaults and mean no limit for each.
  watch->add_option("--count", options.count, "stop after this many frames");
  watch->add_option("--for", options.watch_for, "stop after this many seconds");
  watch->add_option("--sync-timeout", options.sync_timeout, "seconds to wait for the sync")
      ->capture_default_str();
  commands.push_back({watch, run_watch});
  CLI::App* provision = vyxel::host::add_command(
      *matter,
      "provision",
      "write test factory data (vendor 0xFFF1) into the key storage",
      "vyxel-host --sim run matter provision --passcode 20202021 --discriminator 3840");
  provision->add_option("--passcode", options.passcode, "setup passcode")->capture_default_str();
  provision->add_option("--discriminator", options.discriminator, "12-bit discriminator")
      ->capture_default_str();
  provision->add_option("--vendor-id", options.vendor_id, "vendor id")->capture_default_str();
  provision->add_option("--product-id", options.product_id, "product id")->capture_default_str();
  provision->add_option("--serial", options.serial, "serial number")->capture_default_str();
  provision->add_flag(
      "--wipe", options.wipe, "erase the key storage's Main partition first (TLS keys too)");
  provision->add_option(
      "--out",
      options.out_dir,
      "also write the test PAA, PAI, DAC, CD signer and CD (DER) into this directory");
  provision->add_option("--command-timeout", options.command_timeout, "seconds per key-tool line")
      ->capture_default_str();
  provision->add_option("--sync-timeout", options.sync_timeout, "seconds to wait for the sync")
      ->capture_default_str();
  commands.push_back({provision, run_provision});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_matter_commands);
