// vyxel-host ble: the co-processor's Bluetooth LE peripheral (channel 5).
//   ble init [--serial S] [--hardware H] [--software V] [--battery PERCENT]
//                                  initialise BLE and offer the five GATT services
//   ble enable | disable           start or stop advertising (and the connection)
//   ble status                     state, pairing and the connected peer
//   ble forget                     forget the bonded peer
//   ble name NAME                  the advertised device name
//   ble set SERVICE CHARACTERISTIC VALUE [--hex]
//                                  fill a characteristic as the host does (sent to a subscribed
//                                  peer at once)
//   ble watch [--for SECONDS]      the status, then connection changes and what the peer writes
//                                  (acknowledged, so the peer's write is answered)
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host_tool.h"
#include "vyxel/link/ble.h"

namespace {

using vyxel::host::Context;
using vyxel::host::print_line;
using vyxel::host::seconds;
using namespace vyxel::link::ble;

// Settings for every ble subcommand in one place. The CLI options registered in add_ble_commands
// write into the shared instance below, and the run_ functions read it after parsing.
struct BleOptions {
  // Seconds to wait for each answer from the co-processor. It goes through seconds() into every
  // request.
  double timeout = 10;
  // Seconds bring_in_sync may spend getting the link in sync before any request is sent.
  double sync_timeout = 10;
  std::string serial;
  std::string hardware;
  std::string software;
  // -1 stands for no --battery given. The option's Range check keeps any given value within 0 to
  // 100, so run_init can narrow it to one byte.
  int battery = -1;
  std::string name;
  std::string service;
  std::string characteristic;
  std::string value;
  bool hex = false;
  // Zero means watch until SIGINT or SIGTERM; a positive value ends the watch after that many
  // seconds.
  double watch_for = 0;
};

// One instance for the process, because the CLI options bind to its fields and the command
// callbacks receive only a Context.
BleOptions options;

// Upper-case hex, two digits per byte and no separators: {0x0A, 0xFF} gives "0AFF", and an empty
// vector gives "".
std::string hex_text(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Returns the bytes as a quoted string only if every byte is printable ASCII (0x20 to 0x7E). The
// leading space lets it follow hex_text directly: {0x68, 0x69} gives " \"hi\"". An empty vector,
// or any control or high byte, gives "".
std::string printable(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    return "";
  }
  for (uint8_t b : bytes) {
    if (b < 0x20 || b > 0x7E) {
      return "";
    }
  }
  return " \"" + std::string(bytes.begin(), bytes.end()) + "\"";
}

// Spaces and colons may sit between digits, so "0a:ff" and "0A FF" both give {0x0A, 0xFF}.
std::optional<std::vector<uint8_t>> parse_hex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':') {
      digits += c;
    }
  }
  // An empty value, or an odd count of digits such as "abc", cannot be split into whole bytes and
  // is rejected.
  if (digits.empty() || digits.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Each pair is checked before std::stoi, so a stray character yields nullopt instead of stoi
    // throwing or reading a partial byte.
    if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Shows "-" as the peer when the status carries no address.
std::string status_line(const Status& s) {
  return "state " + to_string(s.state) + " pairing " + to_string(s.pairing) + " peer " +
         (s.address.empty() ? "-" : s.address);
}

// Runs a system request; prints why it failed and returns nullopt, or the response.
std::optional<Frame> request(BleClient& client,
                             SystemCommand command,
                             std::vector<uint8_t> data = {}) {
  // Only a missing answer is reported here. A response whose result flag is false is returned for
  // the caller to judge.
  std::optional<Frame> response = client.system(command, seconds(options.timeout), std::move(data));
  if (!response) {
    std::fprintf(stderr,
                 "vyxel-host: no answer to BLE %s within %.0f s\n",
                 to_string(command).c_str(),
                 options.timeout);
  }
  return response;
}

// Syncs the link, sends the system Init, then sends each service its own Init carrying whatever
// values the options filled.
int run_init(Context& context) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  BleClient client(context.link);
  if (!request(client, SystemCommand::kInit)) {
    return 1;
  }
  // Text options go over as their raw characters, with no terminating zero.
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // One value list per service, indexed in ServiceIndex order; services with no options given get
  // an empty list.
  std::vector<Value> values[kServiceCount];
  if (!options.serial.empty()) {
    // Indices 0, 1 and 2 of the first service take serial, hardware and software, matching the
    // Device Information options below.
    values[0].push_back({0, text(options.serial)});
  }
  if (!options.hardware.empty()) {
    values[0].push_back({1, text(options.hardware)});
  }
  if (!options.software.empty()) {
    values[0].push_back({2, text(options.software)});
  }
  if (options.battery >= 0) {
    // The battery level is a single byte: --battery 87 sends {0x57}.
    values[1].push_back({0, {static_cast<uint8_t>(options.battery)}});
  }
  int failures = 0;
  for (size_t i = 0; i < kServiceCount; i++) {
    const auto service = static_cast<ServiceIndex>(i);
    std::optional<Frame> response =
        client.service(service, ServiceCommand::kInit, values[i], seconds(options.timeout));
    // A missing answer aborts at once with status 1, leaving later services uninitialised. A
    // not-ready answer only counts as a failure, so the remaining services are still tried and
    // reported.
    if (!response) {
      std::fprintf(
          stderr, "vyxel-host: no answer to the Init of %s\n", service_name(service).c_str());
      return 1;
    }
    if (response->result) {
      print_line("service " + service_name(service) + " ready");
    } else {
      // The response data is printed as the co-processor's reason text.
      print_line("service " + service_name(service) +
                 " not ready: " + std::string(response->data.begin(), response->data.end()));
      failures++;
    }
  }
  // Exits 1 if any service refused, even though the others were set up.
  return failures == 0 ? 0 : 1;
}

// Shared by enable, disable, forget and name. done is printed only when the co-processor answers
// with a true result.
int run_simple(Context& context, SystemCommand command, const std::string& done) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  BleClient client(context.link);
  std::vector<uint8_t> data;
  // Only SetDeviceName carries data: the name followed by a zero byte, so "Desk-42" goes over as
  // eight bytes. The other commands send none.
  if (command == SystemCommand::kSetDeviceName) {
    data.assign(options.name.begin(), options.name.end());
    data.push_back(0);
  }
  std::optional<Frame> response = request(client, command, data);
  if (!response) {
    return 1;
  }
  // A false result prints "<command> failed" to stdout and exits 1, distinct from the stderr
  // message printed for no answer.
  if (!response->result) {
    print_line(to_string(command) + " failed");
    return 1;
  }
  print_line(done);
  return 0;
}

int run_status(Context& context) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  BleClient client(context.link);
  std::optional<Frame> response = request(client, SystemCommand::kGetStatus);
  if (!response) {
    return 1;
  }
  // decode_status gives nullopt when the payload does not decode; the byte count is printed to
  // help tell what arrived.
  std::optional<Status> status = decode_status(response->data);
  if (!status) {
    std::fprintf(stderr, "vyxel-host: malformed status (%zu bytes)\n", response->data.size());
    return 1;
  }
  print_line(status_line(*status));
  return 0;
}

// Every argument is checked before the link is touched. Argument errors therefore exit with 2
// without waiting for a sync, while link problems exit with 1.
int run_set(Context& context) {
  std::optional<ServiceIndex> service = parse_service(options.service);
  if (!service) {
    std::fprintf(stderr,
                 "vyxel-host: unknown service '%s' (device-info, battery, nordic-uart, "
                 "hm10-uart, device-events)\n",
                 options.service.c_str());
    return 2;
  }
  // On an unknown characteristic, the error lists the valid names for this service, joined with ",
  // ".
  const Characteristic* c = find_characteristic(*service, options.characteristic);
  if (c == nullptr) {
    std::string names;
    for (const Characteristic& each : characteristics()) {
      if (each.service == *service) {
        names += names.empty() ? "" : ", ";
        names += each.name;
      }
    }
    std::fprintf(stderr,
                 "vyxel-host: %s has no characteristic '%s' (%s)\n",
                 options.service.c_str(),
                 options.characteristic.c_str(),
                 names.c_str());
    return 2;
  }
  std::vector<uint8_t> bytes;
  // The level takes a decimal percent unless --hex is given. "87" gives {0x57}. "", "87%" and
  // "101" are rejected, because strtol must consume the whole string and the result must lie
  // within 0 to 100.
  if (std::string(c->name) == "level" && !options.hex) {
    char* end = nullptr;
    const long percent = std::strtol(options.value.c_str(), &end, 10);
    if (end == options.value.c_str() || *end != '\0' || percent < 0 || percent > 100) {
      std::fprintf(stderr, "vyxel-host: the battery level is a percent, 0 to 100\n");
      return 2;
    }
    bytes.push_back(static_cast<uint8_t>(percent));
  } else if (c->text && !options.hex) {
    bytes.assign(options.value.begin(), options.value.end());
  } else {
    // Every other characteristic, and any with --hex, is parsed as hex bytes.
    std::optional<std::vector<uint8_t>> parsed = parse_hex(options.value);
    if (!parsed) {
      std::fprintf(stderr, "vyxel-host: '%s' is not hexadecimal bytes\n", options.value.c_str());
      return 2;
    }
    bytes = *parsed;
  }
  // A value must have at least 1 byte and never exceed 255 bytes. It must also fit the
  // characteristic's capacity when that is non-zero; a capacity of 0 leaves only the 255 limit.
  // The message shows whichever limit applies.
  if (bytes.empty() || (c->capacity > 0 && bytes.size() > c->capacity) || bytes.size() > 255) {
    std::fprintf(stderr,
                 "vyxel-host: %s %s holds 1 to %u bytes, not %zu\n",
                 options.service.c_str(),
                 c->name,
                 c->capacity > 0 ? c->capacity : 255U,
                 bytes.size());
    return 2;
  }
  // The sync happens only after the arguments are known to be usable.
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  BleClient client(context.link);
  // The update carries a single Value: this characteristic's index and its bytes.
  std::optional<Frame> response = client.service(
      *service, ServiceCommand::kUpdate, {{c->index, bytes}}, seconds(options.timeout));
  if (!response) {
    std::fprintf(stderr, "vyxel-host: no answer to the update within %.0f s\n", options.timeout);
    return 1;
  }
  if (!response->result) {
    // A refusal prints the co-processor's reason text and exits 1.
    print_line("not set: " + std::string(response->data.begin(), response->data.end()));
    return 1;
  }
  print_line("set " + options.service + " " + c->name);
  return 0;
}

// Prints the current status, then every event the client delivers, until the watch time ends or a
// stop signal arrives.
int run_watch(Context& context) {
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  BleClient client(context.link);
  // The handler is installed before the status request, so changes arriving from then on are
  // printed.
  client.set_event_handler([](const BleClient::Event& event) {
    if (event.kind == BleClient::Event::Kind::kStatus) {
      print_line(status_line(event.status));
      return;
    }
    // A write event can carry several values, each printed on its own line, such as "write
    // <service> rx 6869 \"hi\"". The index stands in for the name when the service has no
    // characteristic with that index.
    for (const Value& v : event.values) {
      const Characteristic* c = find_characteristic(event.service, v.index);
      print_line("write " + service_name(event.service) + " " +
                 (c != nullptr ? c->name : std::to_string(v.index)) + " " + hex_text(v.bytes) +
                 printable(v.bytes));
    }
  });
  // Where things stand, before the changes.
  std::optional<Status> now = client.status(seconds(options.timeout));
  if (!now) {
    std::fprintf(stderr, "vyxel-host: no answer to BLE GetStatus within %.0f s\n", options.timeout);
    return 1;
  }
  print_line(status_line(*now));
  // end is used only when watch_for is positive; with 0 it is computed and ignored.
  const auto end = std::chrono::steady_clock::now() + seconds(options.watch_for);
  // Each stop_requested call waits up to 200 ms for SIGINT or SIGTERM. The deadline is therefore
  // checked about five times a second, and a signal ends the watch within one wait.
  while (!vyxel::host::stop_requested(std::chrono::milliseconds(200))) {
    if (options.watch_for > 0 && std::chrono::steady_clock::now() >= end) {
      break;
    }
  }
  return 0;
}

// Builds the ble command tree and pairs each subcommand with the function run when it is chosen.
void add_ble_commands(CLI::App& app, std::vector<vyxel::host::Command>& commands) {
  CLI::App* ble = vyxel::host::add_command(
      app, "ble", "the co-processor's Bluetooth LE peripheral", "vyxel-host --sim run ble status");
  // Exactly one subcommand must follow ble.
  ble->require_subcommand(1);
  // --timeout and --sync-timeout are options of ble itself, so they apply to every subcommand.
  ble->add_option("--timeout", options.timeout, "seconds to wait for an answer")
      ->capture_default_str();
  ble->add_option("--sync-timeout", options.sync_timeout, "seconds to wait for the link")
      ->capture_default_str();

  CLI::App* init = vyxel::host::add_command(
      *ble,
      "init",
      "initialise BLE and offer the five GATT services",
      "vyxel-host --sim run ble init --serial SN-0042 --software 1.4.2 --battery 87");
  init->add_option("--serial", options.serial, "Device Information: serial number");
  init->add_option("--hardware", options.hardware, "Device Information: hardware revision");
  init->add_option("--software", options.software, "Device Information: software revision");
  // This Range check is what keeps run_init's one-byte cast in range.
  init->add_option("--battery", options.battery, "Battery: level in percent")
      ->check(CLI::Range(0, 100));
  commands.push_back({init, run_init});
  CLI::App* enable = vyxel::host::add_command(
      *ble, "enable", "start advertising", "vyxel-host --sim run ble enable\nenabled");
  commands.push_back(
      {enable, [](Context& c) { return run_simple(c, SystemCommand::kEnable, "enabled"); }});
  CLI::App* disable = vyxel::host::add_command(*ble,
                                               "disable",
                                               "stop advertising and the connection",
                                               "vyxel-host --sim run ble disable\ndisabled");
  commands.push_back(
      {disable, [](Context& c) { return run_simple(c, SystemCommand::kDisable, "disabled"); }});
  CLI::App* status = vyxel::host::add_command(
      *ble, "status", "state, pairing and the connected peer", "vyxel-host --sim run ble status");
  commands.push_back({status, run_status});
  CLI::App* forget = vyxel::host::add_command(*ble,
                                              "forget",
                                              "forget the bonded peer",
                                              "vyxel-host --sim run ble forget\npairing forgotten");
  commands.push_back({forget, [](Context& c) {
                        return run_simple(c, SystemCommand::kForgetPairing, "pairing forgotten");
                      }});
  CLI::App* name = vyxel::host::add_command(*ble,
                                            "name",
                                            "set the advertised device name",
                                            "vyxel-host --sim run ble name Desk-42\nname set");
  // The check accepts 1 to 31 characters by returning an empty message; any other length returns
  // the error text.
  name->add_option("name", options.name, "the name (advertised cut to 14 characters)")
      ->required()
      ->check([](const std::string& n) {
        return n.empty() || n.size() > 31 ? std::string("a name has 1 to 31 characters")
                                          : std::string();
      });
  commands.push_back(
      {name, [](Context& c) { return run_simple(c, SystemCommand::kSetDeviceName, "name set"); }});
  CLI::App* set =
      vyxel::host::add_command(*ble,
                               "set",
                               "fill a characteristic",
                               "vyxel-host --sim run ble set nordic-uart tx 'hello, phone'\n"
                               "set nordic-uart tx");
  // Service, characteristic and value are required positionals in that order. Their names are
  // resolved only in run_set.
  set->add_option("service",
                  options.service,
                  "device-info, battery, nordic-uart, hm10-uart or device-events")
      ->required();
  set->add_option("characteristic",
                  options.characteristic,
                  "serial, hardware, software; level, status; rx, tx; flags")
      ->required();
  set->add_option("value",
                  options.value,
                  "text, a battery level in percent, or hexadecimal bytes (status, flags)")
      ->required();
  // --hex overrides both the decimal level and the plain-text handling in run_set.
  set->add_flag("--hex", options.hex, "the value is hexadecimal bytes");
  commands.push_back({set, run_set});
  CLI::App* watch = vyxel::host::add_command(*ble,
                                             "watch",
                                             "print connection changes and the peer's writes",
                                             "vyxel-host --sim run ble watch --for 60");
  // Leaving --for unset keeps watch_for at 0, so the watch lasts until interrupted.
  watch->add_option("--for", options.watch_for, "seconds to watch (default: until interrupted)");
  commands.push_back({watch, run_watch});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_ble_commands);
