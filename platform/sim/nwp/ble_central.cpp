// The scripted central on the simulated air: a thin BLE host of its own (GAP central, ATT client,
// SMP initiator) driven by "ble ..." board lines, answering in "ble ..." lines. It speaks real ATT
// and SMP PDUs over the air's connection, like any central would.
//
// Threads: board lines are checked on the board connector's thread and queued; the central's
// own host thread carries them out one at a time and handles what arrives from the air (which
// the air's callbacks queue) while it waits.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ble_air.h"
#include "ble_crypto.h"
#include "ble_gatt.h"
#include "ble_link.h"
#include "ble_smp.h"
#include "sim_ble.h"

namespace sim_ble {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// How long a command waits for one ATT response, and for each SMP step or encryption outcome,
// before it fails with a time-out.
constexpr auto kAttTimeout = std::chrono::seconds(30);
constexpr auto kSmpTimeout = std::chrono::seconds(30);
// The ATT MTU that connect offers when no mtu= word is given; it is also own_mtu_'s starting
// value.
constexpr uint16_t kDefaultMtu = 247;
constexpr double kDefaultScanSeconds = 1.0;
// Upper bound that parse_seconds accepts, for scan and for connect's timeout= alike.
constexpr double kMaxSeconds = 60.0;
constexpr double kDefaultConnectSeconds = 10.0;
// The largest value a write accepts, and the length at which read stops asking for more blobs.
constexpr size_t kMaxValue = 512;
// AD types whose data ad_name takes as the advertiser's name.
constexpr uint8_t kAdTypeShortName = 0x08;
constexpr uint8_t kAdTypeCompleteName = 0x09;

// Returned by sim_ble_central_help; its answer and usage forms are the lines this file says and
// the strings check returns.
const char kHelp[] =
    "Bluetooth LE central on the simulated air (board lines; the central's answers are lines\n"
    "beginning with \"ble \", sent to every client of the board):\n"
    "  ble scan [SECONDS]            listen to advertising (default 1 s, at most 60): per\n"
    "                                advertiser \"ble adv ADDR public|random "
    "connectable|directed|\n"
    "                                scannable|non-connectable rssi=N [name=NAME] [target=ADDR]\n"
    "                                [for-us] [peer=IDENTITY] [data=HEX] [scan=HEX]\", then\n"
    "                                \"ble scan done N\"\n"
    "  ble connect [ADDR] [identity|rpa] [mtu=N] [timeout=SECONDS]\n"
    "                                connect to ADDR (as heard, or the identity of the bonded\n"
    "                                peer), or to the first connectable advertiser, from our\n"
    "                                identity address or a fresh resolvable private address\n"
    "                                (default: rpa when bonded), offering ATT MTU N (default\n"
    "                                247): \"ble connected ADDR as OWN [peer=IDENTITY]\"\n"
    "  ble disconnect                \"ble disconnected reason=0x16\"\n"
    "  ble mtu N                     exchange the ATT MTU: \"ble mtu N\"\n"
    "  ble discover                  services, characteristics and descriptors: \"ble service\n"
    "                                START-END UUID\", \"ble char VALUE UUID PROPS\", \"ble desc\n"
    "                                HANDLE UUID\", then \"ble discover done S services C\n"
    "                                characteristics\"\n"
    "  ble read TARGET               \"ble read HANDLE HEX [\\\"TEXT\\\"]\" (long values in full)\n"
    "  ble write TARGET VALUE        write request: \"ble write HANDLE ok\"\n"
    "  ble write-cmd TARGET VALUE    write command: \"ble write-cmd HANDLE sent\"\n"
    "  ble subscribe TARGET notify|indicate|off\n"
    "                                write the characteristic's client configuration:\n"
    "                                \"ble subscribe CCCD notify ok\"\n"
    "  ble pair [legacy] [no-bond]   pair (LE Secure Connections unless legacy, Just Works),\n"
    "                                encrypt and exchange keys: \"ble paired sc|legacy bonded|\n"
    "                                not-bonded\"; the bond is kept in DIR/ble_central.json\n"
    "  ble encrypt                   encrypt with the bond's key: \"ble encrypted\"\n"
    "  ble forget                    forget our bond: \"ble forgotten\"\n"
    "  ble status                    \"ble status connected=ADDR|no encrypted=yes|no mtu=N\n"
    "                                bonded=IDENTITY|no identity=ADDR\"\n"
    "  TARGET: a handle as 0xNNNN (subscribe: the characteristic's value handle), or a\n"
    "  characteristic UUID (2A19, 6E400002-B5A3-F393-E0A9-E50E24DCCA9E) found by discover.\n"
    "  VALUE: hexadecimal bytes, or HEX*N for the bytes repeated N times (41*238).\n"
    "  A malformed line is answered \"error usage: ...\" to its client alone. A failure is\n"
    "  answered \"ble error COMMAND[ HANDLE]: REASON\" (ATT errors as \"att 0xNN NAME\"); an\n"
    "  advertised name shows spaces as '_'. Arriving unasked: \"ble notification HANDLE HEX\",\n"
    "  \"ble indication HANDLE HEX\" (confirmed), \"ble disconnected reason=0xNN\", \"ble mtu "
    "N\",\n"
    "  \"ble conn-params interval=N latency=N timeout=N\", \"ble data-length tx=N rx=N\",\n"
    "  \"ble phy tx=2M rx=2M\", \"ble security-request\".\n";

// ---- Text helpers ----

std::string hex(std::span<const uint8_t> bytes) {
  // Upper-case hex, two digits per byte, no separators: {0x0A, 0xFF} gives "0AFF", and an empty
  // span gives "".
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Odd lengths are rejected. Each pair is checked with isxdigit before stoi, so stoi only ever sees
// two hex digits. "0a1B" gives {0x0A, 0x1B}; "" gives an empty vector, which callers that need
// bytes reject themselves.
std::optional<std::vector<uint8_t>> unhex(const std::string& text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(text[i])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Like unhex, but needs exactly N bytes, so a 16-byte key must be 32 hex digits.
template <size_t N>
std::optional<std::array<uint8_t, N>> unhex_array(const std::string& text) {
  std::optional<std::vector<uint8_t>> bytes = unhex(text);
  if (!bytes || bytes->size() != N) {
    return std::nullopt;
  }
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// HEX or HEX*N.
std::optional<std::vector<uint8_t>> parse_value(const std::string& text) {
  // Without '*' the whole word is hex, 1 to kMaxValue bytes. With '*', the hex before it is
  // repeated by the decimal count after it: "41*3" gives 41 41 41, and "0102*256" gives 512 bytes,
  // just within kMaxValue.
  const size_t star = text.find('*');
  if (star == std::string::npos) {
    std::optional<std::vector<uint8_t>> value = unhex(text);
    return value && !value->empty() && value->size() <= kMaxValue ? value : std::nullopt;
  }
  std::optional<std::vector<uint8_t>> pattern = unhex(text.substr(0, star));
  char* end = nullptr;
  const unsigned long count = strtoul(text.c_str() + star + 1, &end, 10);
  // Rejects an empty or malformed pattern, a count with no digits ("41*") or with characters after
  // it ("41*3x"), a zero count, and totals over kMaxValue.
  if (!pattern || pattern->empty() || end == text.c_str() + star + 1 || *end != '\0' ||
      count == 0 || count * pattern->size() > kMaxValue) {
    return std::nullopt;
  }
  std::vector<uint8_t> value;
  for (unsigned long i = 0; i < count; i++) {
    value.insert(value.end(), pattern->begin(), pattern->end());
  }
  return value;
}

std::optional<uint16_t> parse_handle(const std::string& text) {
  // "0x" or "0X" followed by one to four hex digits, so the word is 3 to 6 characters long: "0x2a"
  // gives 0x002A. Zero is refused, which leaves 0 free to mean "none" in Characteristic::cccd.
  if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long value = strtoul(text.c_str() + 2, &end, 16);
  if (*end != '\0' || value == 0 || value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// errno is cleared first so that an out-of-range strtod shows. The !(value > 0) form also rejects
// NaN. Accepted values lie above 0 and at most kMaxSeconds, e.g. "0.5" for half a second.
std::optional<double> parse_seconds(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(value > 0) || value > kMaxSeconds) {
    return std::nullopt;
  }
  return value;
}

// A decimal number filling the whole word, within [low, high]; the MTU callers pass kAttDefaultMtu
// and kAttMaxValue + 5 as the bounds.
std::optional<unsigned long> parse_number(const std::string& text,
                                          unsigned long low,
                                          unsigned long high) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = strtoul(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Always four upper-case hex digits: 42 gives "0x002A".
std::string handle_text(uint16_t handle) {
  char buffer[8];
  snprintf(buffer, sizeof(buffer), "0x%04X", handle);
  return buffer;
}

std::string byte_text(uint8_t value) {
  char buffer[8];
  snprintf(buffer, sizeof(buffer), "0x%02X", value);
  return buffer;
}

// Adds the value as quoted text only when every byte is printable ASCII other than '"', so the
// closing quote stays unambiguous: {0x48, 0x69} adds ` "Hi"`. An empty value, or one with a
// control byte, adds nothing.
std::string printable(std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    return "";
  }
  for (uint8_t b : bytes) {
    if (b < 0x20 || b > 0x7E || b == '"') {
      return "";
    }
  }
  return " \"" + std::string(bytes.begin(), bytes.end()) + "\"";
}

// Names the set bits in table order, separated by commas: 0x41 gives "broadcast,signed-write", and
// no bits give "none".
std::string properties_text(uint8_t properties) {
  static const struct {
    uint8_t bit;
    const char* name;
  } kNames[] = {{0x01, "broadcast"},
                {kPropRead, "read"},
                {kPropWriteNoResponse, "write-cmd"},
                {kPropWrite, "write"},
                {kPropNotify, "notify"},
                {kPropIndicate, "indicate"},
                {0x40, "signed-write"},
                {0x80, "extended"}};
  std::string out;
  for (const auto& n : kNames) {
    if ((properties & n.bit) != 0) {
      out += out.empty() ? "" : ",";
      out += n.name;
    }
  }
  return out.empty() ? "none" : out;
}

// PHY values 1, 2 and 3 are named; any other value is printed as a byte, e.g. "0x04".
std::string phy_text(uint8_t phy) {
  switch (phy) {
    case 1:
      return "1M";
    case 2:
      return "2M";
    case 3:
      return "coded";
    default:
      return byte_text(phy);
  }
}

// The switch covers each named enumerator; a value outside them, such as a cast byte, reaches
// "unknown".
std::string adv_kind(AdvPdu pdu) {
  switch (pdu) {
    case AdvPdu::kAdvInd:
      return "connectable";
    case AdvPdu::kAdvDirectInd:
      return "directed";
    case AdvPdu::kAdvScanInd:
      return "scannable";
    case AdvPdu::kAdvNonconnInd:
      return "non-connectable";
  }
  return "unknown";
}

// The local name in AD structures, if any.
std::string ad_name(const std::vector<uint8_t>& data) {
  // Walks the AD structures. Each one starts with a length octet that counts its type octet and
  // its data, so the next starts length + 1 further on. A zero length, or a structure running past
  // the end, stops the walk. For {0x05, 0x09, 'A', 'b', ' ', 'c'} the name is "Ab_c". The first
  // short or complete name wins; "" when there is none.
  size_t at = 0;
  while (at + 1 < data.size()) {
    const size_t length = data[at];
    if (length == 0 || at + 1 + length > data.size()) {
      break;
    }
    const uint8_t type = data[at + 1];
    if (type == kAdTypeCompleteName || type == kAdTypeShortName) {
      std::string name(data.begin() + static_cast<long>(at) + 2,
                       data.begin() + static_cast<long>(at + 1 + length));
      for (char& ch : name) {
        if (ch <= ' ' || ch > '~') {
          ch = '_';  // one word on the line
        }
      }
      return name;
    }
    at += 1 + length;
  }
  return "";
}

// ---- The central ----

struct Bond {
  // The peer's identity address when it distributed one while pairing; otherwise the address it
  // was connected with.
  Address peer;  // identity
  // Lets from_bonded_peer resolve the peer's private addresses; all zero when the peer distributed
  // no identity key.
  Key peer_irk{};
  // The key that encrypt uses: the distributed LTK after legacy pairing, or the derived key after
  // Secure Connections.
  Key ltk{};
  // ediv and rand are set only from a legacy Central Identification, so they stay zero for a
  // Secure Connections bond.
  uint16_t ediv = 0;
  Rand rand{};
  bool sc = false;
};

// An air callback as queued, stamped with the connection epoch current when it was queued; handle
// drops events whose epoch is no longer current.
struct AirEvent : LinkEvent {
  uint64_t epoch = 0;
};

struct Characteristic {
  uint16_t declaration = 0;
  // The value handle as given in the declaration; read, write and subscribe target it.
  uint16_t value = 0;
  uint8_t properties = 0;
  Uuid uuid;
  // The first client configuration descriptor discover found for it; 0 when there is none.
  uint16_t cccd = 0;
};

// A failed command: its answer.
struct CommandError {
  // Appended to "ble error COMMAND", so it starts either with ": " or with " HANDLE: ".
  std::string text;
};

// The air's calls to this CentralLink reach push as LinkEvents. Those events and the board's
// commands meet in two queues under mutex_, and only the central's own thread drains them;
// everything else in the object belongs to that thread.
class Central : public QueuedLink {
 public:
  // The identity is loaded or made before the thread starts, so the thread never runs alongside
  // load. The thread is detached and relies on the object never being deleted.
  void start(const char* state_dir, sim_ble_report_function report) {
    report_ = report;
    if (state_dir != nullptr) {
      path_ = std::string(state_dir) + "/" + SIM_BLE_CENTRAL_FILE;
    }
    load();
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  // Runs on the board connector's thread. The notification wakes run; a pump inside a running
  // command also wakes but waits only for events, so the new command stays queued until the
  // running one ends.
  void queue(std::vector<std::string> words) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(std::move(words));
    changed_.notify_all();
  }

 private:
  // ---- QueuedLink: the air's calls, queued ----

  void push(LinkEvent event) override {
    // Called by the air with the air's lock held, so it only appends under mutex_ and notifies,
    // and never calls the air. The current epoch_ is stamped here.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(AirEvent{std::move(event), epoch_});
    changed_.notify_all();
  }

  // With no report function, nothing is said.
  void say(const std::string& line) {
    if (report_ != nullptr) {
      report_(line.c_str());
    }
  }

  // ---- Persistent identity and bond ----

  void load() {
    // A missing file, an unreadable one and one that fails parse all lead to a fresh identity, a
    // fresh IRK and no bond, saved at once; only the unparsable case is reported on stderr.
    bool loaded = false;
    if (!path_.empty()) {
      std::ifstream in(path_);
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        loaded = parse(text.str());
        if (!loaded) {
          fprintf(stderr,
                  "vyxel-sim: %s is not a central's state; a new identity is made\n",
                  path_.c_str());
        }
      }
    }
    if (!loaded) {
      identity_.type = 1;
      ble_random(identity_.bytes);
      // Setting the two top bits makes this a static random address, matching type 1.
      identity_.bytes[5] |= 0xC0;  // a static random address
      ble_random(irk_);
      bond_.reset();
      save();
    }
  }

  bool parse(const std::string& text) {
    // With the third argument false, a syntax error gives a discarded value instead of an
    // exception. identity and irk must both be strings of the right form, or the whole file is
    // rejected.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("identity") || !j.contains("irk")) {
      return false;
    }
    std::optional<std::array<uint8_t, 6>> identity =
        j["identity"].is_string() ? parse_address(j["identity"].get<std::string>()) : std::nullopt;
    std::optional<Key> irk =
        j["irk"].is_string() ? unhex_array<16>(j["irk"].get<std::string>()) : std::nullopt;
    if (!identity || !irk) {
      return false;
    }
    identity_.type = 1;
    identity_.bytes = *identity;
    irk_ = *irk;
    bond_.reset();
    // The bond is optional, but a bond with any field missing or of the wrong type rejects the
    // whole file, so load then replaces the identity and the IRK as well.
    if (j.contains("bond") && j["bond"].is_object()) {
      const json& b = j["bond"];
      Bond bond;
      auto text_of = [&b](const char* key) {
        return b.contains(key) && b[key].is_string() ? b[key].get<std::string>() : std::string();
      };
      std::optional<std::array<uint8_t, 6>> peer = parse_address(text_of("peer"));
      std::optional<Key> peer_irk = unhex_array<16>(text_of("peer_irk"));
      std::optional<Key> ltk = unhex_array<16>(text_of("ltk"));
      std::optional<Rand> rand = unhex_array<8>(text_of("rand"));
      if (!peer || !peer_irk || !ltk || !rand || !b.contains("peer_type") ||
          !b["peer_type"].is_number_unsigned() || !b.contains("ediv") ||
          !b["ediv"].is_number_unsigned() || !b.contains("sc") || !b["sc"].is_boolean()) {
        return false;
      }
      // Only the lowest bit of the type is kept, so any number becomes 0 (public) or 1 (random).
      bond.peer.type = b["peer_type"].get<unsigned>() & 1;
      bond.peer.bytes = *peer;
      bond.peer_irk = *peer_irk;
      bond.ltk = *ltk;
      bond.rand = *rand;
      bond.ediv = static_cast<uint16_t>(b["ediv"].get<unsigned>());
      bond.sc = b["sc"].get<bool>();
      bond_ = bond;
    }
    return true;
  }

  void save() {
    if (path_.empty()) {
      return;
    }
    // The same keys and text forms that parse reads back: addresses in address_text's form, keys
    // and rand as hex.
    json j = {{"identity", address_text(identity_)}, {"irk", hex(irk_)}};
    if (bond_) {
      j["bond"] = {{"peer", address_text(bond_->peer)},
                   {"peer_type", bond_->peer.type},
                   {"peer_irk", hex(bond_->peer_irk)},
                   {"ltk", hex(bond_->ltk)},
                   {"ediv", bond_->ediv},
                   {"rand", hex(bond_->rand)},
                   {"sc", bond_->sc}};
    }
    // The file is written under a temporary name and renamed over the state file, so a crash
    // during the write leaves the previous file whole; a failed write leaves it untouched as well.
    const std::string temporary = path_ + ".tmp";
    {
      // Closing the inner block closes the stream, and so flushes it, before the rename.
      std::ofstream out(temporary);
      out << j.dump(2) << "\n";
      if (!out) {
        fprintf(stderr, "vyxel-sim: cannot write %s\n", temporary.c_str());
        return;
      }
    }
    if (rename(temporary.c_str(), path_.c_str()) != 0) {
      fprintf(stderr, "vyxel-sim: cannot write %s: %s\n", path_.c_str(), strerror(errno));
    }
  }

  // ---- The thread ----

  void run() {
    // Events that have arrived are handled before any queued command, so a command starts only
    // once everything already heard is handled. While a command runs, further commands wait in
    // commands_ and only the command's own pumps handle events.
    for (;;) {
      std::vector<std::string> command;
      std::optional<AirEvent> event;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !commands_.empty() || !events_.empty(); });
        if (!events_.empty()) {
          event = std::move(events_.front());
          events_.pop_front();
        } else {
          command = std::move(commands_.front());
          commands_.pop_front();
        }
      }
      if (event) {
        handle(*event);
        continue;
      }
      try_command(command);
    }
  }

  // A CommandError ends the command with one "ble error" line. words[1] is the command word,
  // present because check requires at least two words. Other exceptions are not caught here.
  void try_command(const std::vector<std::string>& words) {
    try {
      execute(words);
    } catch (const CommandError& error) {
      say("ble error " + words[1] + error.text);
    }
  }

  // Handles what arrived until `done` holds or `deadline` passes; false on time-out.
  bool pump(const std::function<bool()>& done, Clock::time_point deadline) {
    // Each pass handles one event and then tests done again, so done sees the state that event
    // just changed. wait_until returns false only when the deadline passes with no event queued;
    // with a done that is always false, this is how the pump returns.
    while (!done()) {
      std::optional<AirEvent> event;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [this] { return !events_.empty(); })) {
          return false;
        }
        event = std::move(events_.front());
        events_.pop_front();
      }
      handle(*event);
    }
    return true;
  }

  // Handles everything that has arrived already.
  void settle() {
    // With the deadline set to now, wait_until does not block: the events already queued are
    // handled, and the pump returns once the queue is empty.
    pump(
        [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          return events_.empty();
        },
        Clock::now());
  }

  void handle(const AirEvent& e) {
    // An older epoch marks an event of a connection that has ended or that connect has replaced.
    // After a disconnection connection_ is 0, so any later events of the same epoch are dropped
    // too.
    if (e.epoch != epoch_ || connection_ == 0) {
      return;  // of a connection that has ended
    }
    switch (e.kind) {
      case AirEvent::Kind::kL2cap:
        if (e.cid == kCidAtt) {
          handle_att(e.payload);
        } else if (e.cid == kCidSmp) {
          handle_smp(e.payload);
        } else if (e.cid == kCidSignaling) {
          // We understand no signalling request.
          if (auto answer = signaling_answer(e.payload)) {
            air_send(connection_, kCidSignaling, *answer);
          }
        }
        break;
      case AirEvent::Kind::kEncryption:
        // encryption_ keeps the latest outcome for start_encryption to wait on. encrypted_ changes
        // only on status 0, so a failed refresh keeps the earlier state.
        encryption_ = std::make_pair(e.status, e.flag);
        encrypted_ = e.status == 0 ? e.flag : encrypted_;
        break;
      case AirEvent::Kind::kParameters:
        say("ble conn-params interval=" + std::to_string(e.parameters.interval) +
            " latency=" + std::to_string(e.parameters.latency) +
            " timeout=" + std::to_string(e.parameters.timeout));
        break;
      case AirEvent::Kind::kDataLength:
        say("ble data-length tx=" + std::to_string(e.a) + " rx=" + std::to_string(e.b));
        break;
      case AirEvent::Kind::kPhy:
        say("ble phy tx=" + phy_text(static_cast<uint8_t>(e.a)) +
            " rx=" + phy_text(static_cast<uint8_t>(e.b)));
        break;
      case AirEvent::Kind::kDisconnected:
        // A zero connection_ is what transact, smp_expect and start_encryption test to end their
        // waits with a "disconnected" error.
        connection_ = 0;
        disconnect_reason_ = e.status;
        say("ble disconnected reason=" + byte_text(e.status));
        break;
    }
  }

  void handle_att(const std::vector<uint8_t>& pdu) {
    if (pdu.empty()) {
      return;
    }
    const uint8_t opcode = pdu[0];
    // A notification or indication is the opcode and a 2-byte handle, then the value; shorter PDUs
    // are dropped. An indication is confirmed before its line is said.
    if (opcode == kAttHandleValueNtf || opcode == kAttHandleValueInd) {
      if (pdu.size() < 3) {
        return;
      }
      const std::span<const uint8_t> value(pdu.data() + 3, pdu.size() - 3);
      if (opcode == kAttHandleValueInd) {
        air_send(connection_, kCidAtt, {kAttHandleValueCfm});
      }
      say(std::string(opcode == kAttHandleValueNtf ? "ble notification " : "ble indication ") +
          handle_text(le16(&pdu[1])) + " " + hex(value));
      return;
    }
    // The server may start an MTU exchange itself: we answer with own_mtu_ and take the smaller of
    // the two, never below the default. Our 247 and its 185 give 185.
    if (opcode == kAttExchangeMtuReq && pdu.size() == 3) {
      std::vector<uint8_t> response = {kAttExchangeMtuRsp};
      put16(response, own_mtu_);
      air_send(connection_, kCidAtt, response);
      mtu_ = std::max<uint16_t>(kAttDefaultMtu, std::min(own_mtu_, le16(&pdu[1])));
      say("ble mtu " + std::to_string(mtu_));
      return;
    }
    // Commands to us need no answer and are ignored.
    if ((opcode & kAttCommandFlag) != 0) {
      return;
    }
    // ATT requests have even opcodes and responses odd ones; Handle Value Confirmation is excluded
    // here. Our own GATT server is empty, so the four discovery requests get Attribute Not Found,
    // which ends the peer's search, and any other request gets Invalid Handle.
    if ((opcode & 1) == 0 && opcode != kAttHandleValueCfm) {
      // A request to our GATT server, which holds nothing.
      const bool discovery = opcode == kAttFindInformationReq || opcode == kAttFindByTypeValueReq ||
                             opcode == kAttReadByTypeReq || opcode == kAttReadByGroupTypeReq;
      // A request shorter than 3 bytes has no handle to quote, so 0 is used.
      const uint16_t handle = pdu.size() >= 3 ? le16(&pdu[1]) : 0;
      air_send(connection_,
               kCidAtt,
               AttServer::error(
                   opcode, handle, discovery ? kAttErrAttributeNotFound : kAttErrInvalidHandle));
      return;
    }
    // A response is kept only while transact waits, so one that arrives after a time-out is
    // dropped. A newer response replaces one not yet taken.
    if (att_waiting_) {
      att_response_ = pdu;
    }
  }

  void handle_smp(const std::vector<uint8_t>& pdu) {
    if (pdu.empty()) {
      return;
    }
    // While pair runs, every SMP PDU goes to smp_inbox_ for smp_expect. Otherwise only a Security
    // Request is reported, and any other PDU is dropped.
    if (pairing_) {
      smp_inbox_.push_back(pdu);
      return;
    }
    if (pdu[0] == kSmpSecurityRequest) {
      say("ble security-request");
    }
  }

  // ---- Waiting for answers ----

  void require_connection() {
    // settle runs first, so a disconnection already queued is noticed before the command sends
    // anything.
    settle();
    if (connection_ == 0) {
      throw CommandError{": not connected"};
    }
  }

  // One ATT request and its response (or error response).
  std::vector<uint8_t> transact(const std::vector<uint8_t>& request, const std::string& what) {
    // att_waiting_ is set before the send, so handle_att keeps a response that arrives during the
    // first pump.
    att_waiting_ = true;
    att_response_.reset();
    if (!air_send(connection_, kCidAtt, request)) {
      att_waiting_ = false;
      throw CommandError{what + ": not connected"};
    }
    // The wait ends on a response or a disconnection. A response is returned even if a
    // disconnection came after it; answered tells a time-out apart from a disconnection.
    const bool answered = pump([this] { return att_response_.has_value() || connection_ == 0; },
                               Clock::now() + kAttTimeout);
    att_waiting_ = false;
    if (att_response_) {
      return *att_response_;
    }
    if (!answered) {
      throw CommandError{what + ": no response (ATT time-out)"};
    }
    throw CommandError{what + ": disconnected reason=" + byte_text(disconnect_reason_)};
  }

  // An Error Response is exactly five bytes: the opcode, the request's opcode, the 2-byte handle
  // and the error code, which att_error reads at index 4.
  static bool is_error(const std::vector<uint8_t>& pdu) {
    return pdu.size() == 5 && pdu[0] == kAttErrorRsp;
  }

  static CommandError att_error(const std::string& what, const std::vector<uint8_t>& pdu) {
    return CommandError{what + ": att " + byte_text(pdu[4]) + " " + att_error_name(pdu[4])};
  }

  // ---- Commands ----

  void execute(const std::vector<std::string>& w) {
    // check validated these words before they were queued, so the parse results dereferenced below
    // are present; the mtu range is the same one check uses.
    const std::string& c = w[1];
    if (c == "scan") {
      scan(w.size() > 2 ? *parse_seconds(w[2]) : kDefaultScanSeconds);
    } else if (c == "connect") {
      connect(w);
    } else if (c == "disconnect") {
      require_connection();
      // The peripheral hears kErrorRemoteUserTerminated. The air tells our link
      // kErrorLocalHostTerminated before it returns, and settle handles that event, which says the
      // "ble disconnected" line.
      air_disconnect(connection_, kErrorRemoteUserTerminated);
      settle();
    } else if (c == "mtu") {
      exchange_mtu(static_cast<uint16_t>(*parse_number(w[2], kAttDefaultMtu, kAttMaxValue + 5)));
    } else if (c == "discover") {
      discover();
    } else if (c == "read") {
      read(w[2]);
    } else if (c == "write" || c == "write-cmd") {
      write(w[2], *parse_value(w[3]), c == "write-cmd");
    } else if (c == "subscribe") {
      subscribe(w[2], w[3]);
    } else if (c == "pair") {
      bool legacy = false;
      bool bonding = true;
      // The flags may repeat and come in any order: "legacy" skips Secure Connections, and
      // "no-bond" asks for no bonding.
      for (size_t i = 2; i < w.size(); i++) {
        legacy = legacy || w[i] == "legacy";
        bonding = bonding && w[i] != "no-bond";
      }
      pair(legacy, bonding);
    } else if (c == "encrypt") {
      encrypt();
    } else if (c == "forget") {
      // Forgetting does not disconnect or change the identity; the saved file keeps the identity
      // and the IRK.
      bond_.reset();
      save();
      say("ble forgotten");
    } else if (c == "status") {
      settle();
      // Encryption and the negotiated MTU are shown only while connected; otherwise "no" and the
      // default MTU.
      say(std::string("ble status connected=") +
          (connection_ != 0 ? address_text(peer_air_) : "no") +
          " encrypted=" + (connection_ != 0 && encrypted_ ? "yes" : "no") +
          " mtu=" + std::to_string(connection_ != 0 ? mtu_ : kAttDefaultMtu) + " bonded=" +
          (bond_ ? address_text(bond_->peer) : "no") + " identity=" + address_text(identity_));
    }
  }

  // What a heard advertisement means to us.
  bool directed_at_us(const Advertisement& a) const {
    // The target must equal our identity address, type included, or be a resolvable private
    // address made with our IRK.
    return a.pdu == AdvPdu::kAdvDirectInd && (a.target == identity_ || rpa_matches(a.target, irk_));
  }

  bool from_bonded_peer(const Address& advertiser) const {
    // The advertiser equals the bond's identity address, type included, or its address resolves
    // with the peer's IRK.
    return bond_ && (advertiser == bond_->peer || rpa_matches(advertiser, bond_->peer_irk));
  }

  // The deadline is the seconds in milliseconds, e.g. 0.5 s is 500 ms. air_scan is polled about
  // every 50 ms, with air events handled between polls. Each advertiser address is reported only
  // the first time it is heard, and the done line counts distinct advertisers. At least one poll
  // happens however short the time.
  void scan(double seconds) {
    const Clock::time_point end =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<Address> heard;
    for (;;) {
      for (const Advertisement& a : air_scan()) {
        bool known = false;
        // Addresses compare with their type, so the same octets as public and as random count as
        // two advertisers.
        for (const Address& h : heard) {
          known = known || h == a.advertiser;
        }
        if (known) {
          continue;
        }
        heard.push_back(a.advertiser);
        std::string line = "ble adv " + address_text(a.advertiser) +
                           (a.advertiser.type == 0 ? " public " : " random ") + adv_kind(a.pdu) +
                           " rssi=" + std::to_string(a.rssi);
        const std::string name = ad_name(a.data);
        if (!name.empty()) {
          line += " name=" + name;
        }
        if (a.pdu == AdvPdu::kAdvDirectInd) {
          line += " target=" + address_text(a.target);
          if (directed_at_us(a)) {
            line += " for-us";
          }
        }
        if (from_bonded_peer(a.advertiser)) {
          line += " peer=" + address_text(bond_->peer);
        }
        if (!a.data.empty()) {
          line += " data=" + hex(a.data);
        }
        if (!a.scan_response.empty()) {
          line += " scan=" + hex(a.scan_response);
        }
        say(line);
      }
      if (Clock::now() >= end) {
        break;
      }
      // Waits until the next poll, handling air events meanwhile; done is always false, so it
      // returns at that deadline.
      pump([] { return false; }, std::min(end, Clock::now() + std::chrono::milliseconds(50)));
    }
    say("ble scan done " + std::to_string(heard.size()));
  }

  // When words repeat, the last one wins, e.g. of two addresses the second is used. use_rpa stays
  // empty unless "identity" or "rpa" is given, which lets the default follow the bond below.
  void connect(const std::vector<std::string>& w) {
    settle();
    if (connection_ != 0) {
      throw CommandError{": already connected to " + address_text(peer_air_)};
    }
    std::optional<std::array<uint8_t, 6>> wanted;
    std::optional<bool> use_rpa;
    uint16_t mtu = kDefaultMtu;
    double seconds = kDefaultConnectSeconds;
    for (size_t i = 2; i < w.size(); i++) {
      if (w[i] == "rpa" || w[i] == "identity") {
        use_rpa = w[i] == "rpa";
      } else if (w[i].rfind("mtu=", 0) == 0) {
        mtu =
            static_cast<uint16_t>(*parse_number(w[i].substr(4), kAttDefaultMtu, kAttMaxValue + 5));
      } else if (w[i].rfind("timeout=", 0) == 0) {
        seconds = *parse_seconds(w[i].substr(8));
      } else {
        wanted = parse_address(w[i]);
      }
    }
    // Like a central's create-connection: wait for a matching connectable advertisement.
    const Clock::time_point end =
        Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::optional<Advertisement> target;
    std::string refusal = "nothing connectable heard";
    while (!target) {
      for (const Advertisement& a : air_scan()) {
        // A wanted address matches the advertiser's octets, type ignored, or the bond's identity
        // when the advertiser resolves as our bonded peer; with no ADDR, any advertiser qualifies.
        const bool named = !wanted || a.advertiser.bytes == *wanted ||
                           (from_bonded_peer(a.advertiser) && bond_->peer.bytes == *wanted);
        if (!named) {
          continue;
        }
        // Only undirected connectable advertising, or advertising directed at us, is joined.
        // Anything else records its reason and polling goes on until the deadline, so the refusal
        // reported is the last one heard.
        if (a.pdu == AdvPdu::kAdvInd || directed_at_us(a)) {
          target = a;
          break;
        }
        refusal = a.pdu == AdvPdu::kAdvDirectInd ? "advertising is directed at another device"
                                                 : "not connectable";
      }
      if (target || Clock::now() >= end) {
        break;
      }
      pump([] { return false; }, std::min(end, Clock::now() + std::chrono::milliseconds(50)));
    }
    if (!target) {
      throw CommandError{": " + refusal};
    }
    // Without "identity" or "rpa", a bonded central uses a fresh resolvable private address, made
    // anew for each connection, and an unbonded one uses its identity address.
    const Address own = use_rpa.value_or(bond_.has_value()) ? make_rpa(irk_) : identity_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The epoch is bumped and queued events cleared under the lock, before air_connect. Events
      // the air delivers for this connection, including those during accept, are stamped with the
      // new epoch by push, so only they are handled.
      epoch_++;
      events_.clear();
    }
    std::string error;
    ConnectionParameters parameters;
    const ConnectionId id =
        air_connect(own, target->advertiser, parameters, default_central_features(), this, &error);
    if (id == 0) {
      throw CommandError{": " + error};
    }
    // Per-connection state starts afresh: the MTU returns to the default with own_mtu_ as this
    // connection's offer, encryption is off, and discovered characteristics are dropped, since
    // their handles belonged to the previous server.
    connection_ = id;
    own_air_ = own;
    peer_air_ = target->advertiser;
    own_mtu_ = mtu;
    mtu_ = kAttDefaultMtu;
    encrypted_ = false;
    characteristics_.clear();
    std::string line = "ble connected " + address_text(peer_air_) + " as " + address_text(own);
    if (from_bonded_peer(peer_air_)) {
      line += " peer=" + address_text(bond_->peer);
    }
    say(line);
  }

  // own_mtu_ changes before the exchange, so a server-started exchange answered meanwhile offers
  // the same value. The result is the smaller of ours and the server's, and at least the default
  // MTU.
  void exchange_mtu(uint16_t mtu) {
    require_connection();
    own_mtu_ = mtu;
    std::vector<uint8_t> request = {kAttExchangeMtuReq};
    put16(request, mtu);
    const std::vector<uint8_t> response = transact(request, " mtu");
    if (is_error(response)) {
      throw att_error(" mtu", response);
    }
    // The answer must be the 3-byte Exchange MTU Response.
    if (response.size() != 3 || response[0] != kAttExchangeMtuRsp) {
      throw CommandError{" mtu: unexpected response"};
    }
    mtu_ = std::max<uint16_t>(kAttDefaultMtu, std::min(mtu, le16(&response[1])));
    say("ble mtu " + std::to_string(mtu_));
  }

  void discover() {
    require_connection();
    characteristics_.clear();
    struct Service {
      uint16_t start;
      uint16_t end;
      Uuid uuid;
    };
    std::vector<Service> services;
    // Services are read in pages: each Read By Group Type response lists some, and the next
    // request starts after the last end handle, e.g. 0x0006 after 0x0001-0x0005. Attribute Not
    // Found ends the search. start is 32-bit, so an end of 0xFFFF makes it 0x10000 and ends the
    // loop rather than wrapping to 0.
    for (uint32_t start = 1; start <= 0xFFFF;) {
      std::vector<uint8_t> request = {kAttReadByGroupTypeReq};
      put16(request, static_cast<uint16_t>(start));
      put16(request, 0xFFFF);
      put16(request, kUuidPrimaryService);
      const std::vector<uint8_t> r = transact(request, " discover");
      if (is_error(r)) {
        if (r[4] == kAttErrAttributeNotFound) {
          break;
        }
        throw att_error(" discover", r);
      }
      // An entry is the start and end handles plus a 2- or 16-byte UUID, so 6 or 20 bytes, and the
      // response must hold whole entries.
      const size_t length = r.size() >= 2 ? r[1] : 0;
      if (r[0] != kAttReadByGroupTypeRsp || length < 6 || (r.size() - 2) % length != 0) {
        throw CommandError{" discover: malformed response"};
      }
      uint16_t last = 0;
      for (size_t at = 2; at < r.size(); at += length) {
        Service s{le16(&r[at]),
                  le16(&r[at + 2]),
                  Uuid{{r.begin() + static_cast<long>(at + 4),
                        r.begin() + static_cast<long>(at + length)}}};
        services.push_back(s);
        last = s.end;
      }
      // A page whose last end handle lies below start would never advance, so it is rejected
      // instead of looping.
      if (last < start) {
        throw CommandError{" discover: malformed response"};
      }
      start = static_cast<uint32_t>(last) + 1;
    }
    for (const Service& s : services) {
      char range[16];
      snprintf(range, sizeof(range), "0x%04X-0x%04X", s.start, s.end);
      say(std::string("ble service ") + range + " " + s.uuid.text());
      const size_t first = characteristics_.size();
      // Characteristic declarations within the service. Each entry is the declaration handle (2
      // bytes), the properties (1), the value handle (2) and a 2- or 16-byte UUID, hence 7 or 21
      // bytes. Paging continues after the last declaration handle.
      for (uint32_t start = s.start; start <= s.end;) {
        std::vector<uint8_t> request = {kAttReadByTypeReq};
        put16(request, static_cast<uint16_t>(start));
        put16(request, s.end);
        put16(request, kUuidCharacteristic);
        const std::vector<uint8_t> r = transact(request, " discover");
        if (is_error(r)) {
          if (r[4] == kAttErrAttributeNotFound) {
            break;
          }
          throw att_error(" discover", r);
        }
        const size_t length = r.size() >= 2 ? r[1] : 0;
        if (r[0] != kAttReadByTypeRsp || (length != 7 && length != 21) ||
            (r.size() - 2) % length != 0) {
          throw CommandError{" discover: malformed response"};
        }
        uint16_t last = 0;
        for (size_t at = 2; at < r.size(); at += length) {
          Characteristic ch;
          ch.declaration = le16(&r[at]);
          ch.properties = r[at + 2];
          ch.value = le16(&r[at + 3]);
          ch.uuid = Uuid{
              {r.begin() + static_cast<long>(at + 5), r.begin() + static_cast<long>(at + length)}};
          characteristics_.push_back(ch);
          last = ch.declaration;
        }
        if (last < start) {
          throw CommandError{" discover: malformed response"};
        }
        start = static_cast<uint32_t>(last) + 1;
      }
      for (size_t i = first; i < characteristics_.size(); i++) {
        Characteristic& ch = characteristics_[i];
        say("ble char " + handle_text(ch.value) + " " + ch.uuid.text() + " " +
            properties_text(ch.properties));
        // A characteristic's descriptors lie between its value handle and the next declaration:
        // value 0x0011 and next declaration 0x0014 give 0x0012-0x0013. The last characteristic
        // runs to the service's end; an empty range skips the loop.
        const uint16_t end =
            i + 1 < characteristics_.size() ? characteristics_[i + 1].declaration - 1 : s.end;
        for (uint32_t start = ch.value + 1; start <= end;) {
          std::vector<uint8_t> request = {kAttFindInformationReq};
          put16(request, static_cast<uint16_t>(start));
          put16(request, end);
          const std::vector<uint8_t> r = transact(request, " discover");
          if (is_error(r)) {
            if (r[4] == kAttErrAttributeNotFound) {
              break;
            }
            throw att_error(" discover", r);
          }
          // Format 1 means 16-bit UUIDs, so an entry is a handle plus 2 bytes (4); any other
          // format means 128-bit UUIDs (18). The size check also rejects a response with no entry
          // at all.
          const size_t entry = r.size() >= 2 && r[1] == 1 ? 4 : 18;
          if (r[0] != kAttFindInformationRsp || r.size() < 2 + entry ||
              (r.size() - 2) % entry != 0) {
            throw CommandError{" discover: malformed response"};
          }
          uint16_t last = 0;
          for (size_t at = 2; at < r.size(); at += entry) {
            const uint16_t handle = le16(&r[at]);
            const Uuid type{
                {r.begin() + static_cast<long>(at + 2), r.begin() + static_cast<long>(at + entry)}};
            // Only the first client configuration descriptor of each characteristic is kept, for
            // subscribe.
            if (type == Uuid::from16(kUuidCccd) && ch.cccd == 0) {
              ch.cccd = handle;
            }
            say("ble desc " + handle_text(handle) + " " + type.text());
            last = handle;
          }
          if (last < start) {
            throw CommandError{" discover: malformed response"};
          }
          start = static_cast<uint32_t>(last) + 1;
        }
      }
    }
    // The characteristic count covers all services, since characteristics_ was cleared at the
    // start.
    say("ble discover done " + std::to_string(services.size()) + " services " +
        std::to_string(characteristics_.size()) + " characteristics");
  }

  // The characteristic of a TARGET word, when discovery found it.
  const Characteristic* characteristic_of(const std::string& target) const {
    // A handle word matches a value handle; any other word is parsed as a UUID and compared with
    // uuid_equal. The first match in discovery order wins; null when discovery found none.
    std::optional<uint16_t> handle = parse_handle(target);
    std::optional<Uuid> uuid = handle ? std::nullopt : Uuid::parse(target);
    for (const Characteristic& ch : characteristics_) {
      if ((handle && ch.value == *handle) || (uuid && uuid_equal(ch.uuid, *uuid))) {
        return &ch;
      }
    }
    return nullptr;
  }

  // A handle word is used as it stands, even without discovery; a UUID needs discover first.
  uint16_t value_handle(const std::string& target) const {
    if (std::optional<uint16_t> handle = parse_handle(target)) {
      return *handle;
    }
    const Characteristic* ch = characteristic_of(target);
    if (ch == nullptr) {
      throw CommandError{": unknown characteristic " + target + " (discover first)"};
    }
    return ch->value;
  }

  void read(const std::string& target) {
    require_connection();
    const uint16_t handle = value_handle(target);
    const std::string what = " " + handle_text(handle);
    std::vector<uint8_t> request = {kAttReadReq};
    put16(request, handle);
    std::vector<uint8_t> r = transact(request, what);
    if (is_error(r)) {
      throw att_error(what, r);
    }
    if (r[0] != kAttReadRsp) {
      throw CommandError{what + ": unexpected response"};
    }
    // A Read Response is the opcode plus at most MTU - 1 value bytes, so one of exactly mtu_ bytes
    // may be cut short, and Read Blob requests go on at the length read so far. With MTU 23, a
    // 30-byte value comes as 22 bytes and then 8. Reading stops at kMaxValue bytes or at a shorter
    // response.
    std::vector<uint8_t> value(r.begin() + 1, r.end());
    // A full response may be the first part of a long value.
    while (r.size() == mtu_ && value.size() < kMaxValue) {
      std::vector<uint8_t> blob = {kAttReadBlobReq};
      put16(blob, handle);
      put16(blob, static_cast<uint16_t>(value.size()));
      r = transact(blob, what);
      if (is_error(r)) {
        // These two error codes end the read quietly with what has been read; any other code
        // becomes the command's error.
        if (r[4] == kAttErrInvalidOffset || r[4] == 0x0B) {
          break;
        }
        throw att_error(what, r);
      }
      value.insert(value.end(), r.begin() + 1, r.end());
    }
    say("ble read " + handle_text(handle) + " " + hex(value) + printable(value));
  }

  void write(const std::string& target, const std::vector<uint8_t>& value, bool command) {
    require_connection();
    const uint16_t handle = value_handle(target);
    const std::string what = " " + handle_text(handle);
    // A write carries the opcode and the 2-byte handle before the value, so with MTU 23 at most 20
    // bytes fit.
    if (value.size() + 3 > mtu_) {
      throw CommandError{what + ": " + std::to_string(value.size()) +
                         " bytes do not fit the ATT MTU " + std::to_string(mtu_)};
    }
    std::vector<uint8_t> request = {command ? kAttWriteCmd : kAttWriteReq};
    put16(request, handle);
    request.insert(request.end(), value.begin(), value.end());
    // A write command gets no response, so only a failed send is an error, and the line says it
    // was sent, not that it was accepted.
    if (command) {
      if (!air_send(connection_, kCidAtt, request)) {
        throw CommandError{what + ": not connected"};
      }
      say("ble write-cmd " + handle_text(handle) + " sent");
      return;
    }
    const std::vector<uint8_t> r = transact(request, what);
    if (is_error(r)) {
      throw att_error(what, r);
    }
    if (r.size() != 1 || r[0] != kAttWriteRsp) {
      throw CommandError{what + ": unexpected response"};
    }
    say("ble write " + handle_text(handle) + " ok");
  }

  void subscribe(const std::string& target, const std::string& mode) {
    require_connection();
    const Characteristic* ch = characteristic_of(target);
    uint16_t cccd;
    // The discovered descriptor is used when there is one. For a bare handle, the descriptor is
    // taken to follow the value directly, e.g. 0x002A gives 0x002B.
    if (ch != nullptr && ch->cccd != 0) {
      cccd = ch->cccd;
    } else if (std::optional<uint16_t> handle = parse_handle(target)) {
      cccd = static_cast<uint16_t>(*handle + 1);
    } else {
      throw CommandError{": " + target + " has no client configuration (discover first)"};
    }
    // The configuration value is two little-endian bytes: 1 for notifications, 2 for indications,
    // 0 for off.
    const uint8_t bits = mode == "notify" ? 1 : mode == "indicate" ? 2 : 0;
    const std::string what = " " + handle_text(cccd);
    std::vector<uint8_t> request = {kAttWriteReq};
    put16(request, cccd);
    request.push_back(bits);
    request.push_back(0);
    const std::vector<uint8_t> r = transact(request, what);
    if (is_error(r)) {
      throw att_error(what, r);
    }
    say("ble subscribe " + handle_text(cccd) + " " + mode + " ok");
  }

  // ---- Pairing ----

  std::vector<uint8_t> smp_expect(uint8_t code, size_t size) {
    // A disconnection is reported first, even if a PDU arrived too. A Pairing Failed from the
    // device ends the command without a failure PDU of our own; a PDU of another code or size
    // makes us send Unspecified Reason. Sizes include the code octet: a Pairing Response is 7
    // bytes, a public key 65.
    const bool arrived = pump([this] { return !smp_inbox_.empty() || connection_ == 0; },
                              Clock::now() + kSmpTimeout);
    if (connection_ == 0) {
      throw CommandError{": disconnected reason=" + byte_text(disconnect_reason_)};
    }
    if (!arrived) {
      throw CommandError{": no answer (SMP time-out)"};
    }
    std::vector<uint8_t> pdu = smp_inbox_.front();
    smp_inbox_.pop_front();
    if (pdu[0] == kSmpPairingFailed) {
      const uint8_t reason = pdu.size() >= 2 ? pdu[1] : 0;
      throw CommandError{": failed by the device: " + byte_text(reason) + " " +
                         smp_reason_name(reason)};
    }
    if (pdu[0] != code || pdu.size() != size) {
      smp_fail(kSmpUnspecifiedReason);
      throw CommandError{": unexpected SMP PDU " + byte_text(pdu[0])};
    }
    return pdu;
  }

  // The send's result is not checked; a lost connection shows up in the next smp_expect.
  void smp_send(uint8_t code, std::span<const uint8_t> body) {
    air_send(connection_, kCidSmp, smp_pdu(code, body));
  }

  void smp_fail(uint8_t reason) {
    const uint8_t body[] = {reason};
    smp_send(kSmpPairingFailed, body);
  }

  // Encrypts with `ltk` (rand, ediv) and waits for the outcome.
  void start_encryption(const Rand& rand, uint16_t ediv, const Key& ltk) {
    // Reset so that the wait sees only this request's outcome. This serves both the fresh pairing
    // key, with zero rand and ediv, and a bond's stored key.
    encryption_.reset();
    if (!air_start_encryption(connection_, rand, ediv, ltk)) {
      throw CommandError{": not connected"};
    }
    pump([this] { return encryption_.has_value() || connection_ == 0; },
         Clock::now() + kSmpTimeout);
    if (connection_ == 0) {
      throw CommandError{": disconnected reason=" + byte_text(disconnect_reason_)};
    }
    if (!encryption_) {
      throw CommandError{": no encryption (time-out)"};
    }
    // A non-zero status fails the command: kErrorPinOrKeyMissing is called "key missing", and any
    // other status "refused".
    if (encryption_->first != 0) {
      throw CommandError{
          ": " +
          std::string(encryption_->first == kErrorPinOrKeyMissing ? "key missing" : "refused") +
          " (" + byte_text(encryption_->first) + ")"};
    }
  }

  // Sets pairing_ so handle_smp routes PDUs to the inbox, which starts empty. The destructor
  // clears pairing_ on every way out of pair, including a CommandError, so later SMP PDUs are not
  // queued.
  struct PairingGuard {
    explicit PairingGuard(Central& c) : central(c) {
      central.pairing_ = true;
      central.smp_inbox_.clear();
    }
    ~PairingGuard() { central.pairing_ = false; }
    Central& central;
  };

  void pair(bool legacy, bool bonding) {
    require_connection();
    PairingGuard guard(*this);
    // When bonding, we offer our identity key and ask for the responder's identity and encryption
    // keys; without bonding, no keys are distributed.
    const uint8_t dist_init = bonding ? kDistIdKey : 0;
    const uint8_t dist_resp = bonding ? (kDistIdKey | kDistEncKey) : 0;
    const uint8_t auth =
        static_cast<uint8_t>((bonding ? kAuthBonding : 0) | (legacy ? 0 : kAuthSc));
    // The Pairing Request: code, IO capability (none, hence Just Works), OOB flag 0,
    // authentication requirements, maximum key size 16, then initiator and responder key
    // distribution. The same seven bytes feed the confirm and check computations.
    const std::array<uint8_t, 7> preq = {
        kSmpPairingRequest, kIoNoInputNoOutput, 0, auth, 16, dist_init, dist_resp};
    air_send(connection_, kCidSmp, std::vector<uint8_t>(preq.begin(), preq.end()));
    const std::vector<uint8_t> response = smp_expect(kSmpPairingResponse, 7);
    std::array<uint8_t, 7> pres;
    std::copy(response.begin(), response.end(), pres.begin());
    // Secure Connections is used only when we did not ask for legacy and the response also sets
    // the SC bit.
    const bool sc = !legacy && (pres[3] & kAuthSc) != 0;
    // The key size is the responder's maximum capped at 16; below 7, pairing fails with Encryption
    // Key Size.
    const uint8_t key_size = std::min<uint8_t>(16, pres[4]);
    if (key_size < 7) {
      smp_fail(kSmpEncryptionKeySize);
      throw CommandError{": key size " + std::to_string(key_size) + " too small"};
    }
    // The bond is kept only when we asked for bonding and the responder's two bonding-flag bits
    // say bonding too.
    const bool bonded = bonding && (pres[3] & 0x03) == kAuthBonding;
    Key key;
    if (sc) {
      key = pair_sc(preq, pres, key_size);
    } else {
      key = pair_legacy(preq, pres, key_size);
    }
    // The fresh key is used with zero rand and ediv; key distribution follows only once the link
    // is encrypted.
    start_encryption(Rand{}, 0, key);
    // The responder's keys first, then ours.
    Bond bond;
    bond.peer = peer_air_;
    bond.sc = sc;
    bond.ltk = key;
    // The response's distribution fields are what the responder agreed to, and they decide which
    // keys follow.
    const uint8_t resp_dist = pres[6];
    const uint8_t init_dist = pres[5];
    // In legacy pairing with key distribution, the responder's LTK replaces the short-term key,
    // with ediv and rand from Central Identification (code, 2-byte ediv, 8-byte rand: 11 bytes).
    // Secure Connections keeps the derived LTK.
    if (!sc && (resp_dist & kDistEncKey) != 0) {
      bond.ltk = take_key(smp_expect(kSmpEncryptionInformation, 17));
      const std::vector<uint8_t> ident = smp_expect(kSmpCentralIdentification, 11);
      bond.ediv = le16(&ident[1]);
      std::copy(ident.begin() + 3, ident.end(), bond.rand.begin());
    }
    // Identity Information carries the IRK (17 bytes with the code), and Identity Address
    // Information the type and six octets (8 bytes); that address replaces the connected address
    // in the bond.
    if ((resp_dist & kDistIdKey) != 0) {
      bond.peer_irk = take_key(smp_expect(kSmpIdentityInformation, 17));
      const std::vector<uint8_t> address = smp_expect(kSmpIdentityAddressInformation, 8);
      bond.peer.type = address[1] & 1;
      std::copy(address.begin() + 2, address.end(), bond.peer.bytes.begin());
    }
    if ((init_dist & kDistIdKey) != 0) {
      smp_send(kSmpIdentityInformation, irk_);
      std::vector<uint8_t> address = {identity_.type};
      address.insert(address.end(), identity_.bytes.begin(), identity_.bytes.end());
      smp_send(kSmpIdentityAddressInformation, address);
    }
    // Without bonding, the previous bond stays as it was.
    if (bonded) {
      bond_ = bond;
      save();
    }
    say(std::string("ble paired ") + (sc ? "sc" : "legacy") + (bonded ? " bonded" : " not-bonded"));
  }

  // The 16 key bytes follow the code octet; smp_expect has already checked that the PDU is 17
  // bytes.
  static Key take_key(const std::vector<uint8_t>& pdu) {
    Key key;
    std::copy(pdu.begin() + 1, pdu.begin() + 17, key.begin());
    return key;
  }

  // Values are reversed between the air's byte order and the order the crypto helpers take, on the
  // way out and on the way in. The Just Works sequence is: our public key out, the device's key
  // in, its confirm in, our nonce out, its nonce in, then the confirm check.
  Key pair_sc(const std::array<uint8_t, 7>& preq,
              const std::array<uint8_t, 7>& pres,
              uint8_t key_size) {
    const P256KeyPair own = ble_p256_generate();
    std::vector<uint8_t> public_key;
    const Coordinate x = reversed(own.x);
    const Coordinate y = reversed(own.y);
    public_key.insert(public_key.end(), x.begin(), x.end());
    public_key.insert(public_key.end(), y.begin(), y.end());
    smp_send(kSmpPairingPublicKey, public_key);
    const std::vector<uint8_t> peer_key = smp_expect(kSmpPairingPublicKey, 65);
    const Coordinate peer_x = reversed_from<32>(peer_key.data() + 1);
    const Coordinate peer_y = reversed_from<32>(peer_key.data() + 33);
    Coordinate dhkey;
    // A public key that is not on the curve fails pairing with Invalid Parameters before anything
    // else uses it.
    if (!ble_p256_dh(own.private_key, peer_x, peer_y, &dhkey)) {
      smp_fail(kSmpInvalidParameters);
      throw CommandError{": the device's public key is not on the curve"};
    }
    const Key128 cb = reversed_from<16>(smp_expect(kSmpPairingConfirm, 17).data() + 1);
    Key128 na;
    ble_random(na);
    smp_send(kSmpPairingRandom, reversed(na));
    const Key128 nb = reversed_from<16>(smp_expect(kSmpPairingRandom, 17).data() + 1);
    // Only the device sends a confirm in this flow: it must equal f4 over its x, our x, its nonce
    // and 0.
    if (ble_f4(peer_x, own.x, nb, 0) != cb) {
      smp_fail(kSmpConfirmValueFailed);
      throw CommandError{": the device's confirm value is wrong"};
    }
    // Both addresses as used on this connection, so ours may be a resolvable private address.
    const Address56 a = address56(own_air_);
    const Address56 b = address56(peer_air_);
    Key128 mac_key;
    Key128 ltk;
    ble_f5(dhkey, na, nb, a, b, &mac_key, &ltk);
    // f6 takes the IO capabilities as AuthReq, OOB flag and IO capability, from our request for us
    // and from the response for the device.
    const std::array<uint8_t, 3> io_a = {preq[3], preq[2], preq[1]};
    const std::array<uint8_t, 3> io_b = {pres[3], pres[2], pres[1]};
    smp_send(kSmpPairingDhKeyCheck, reversed(ble_f6(mac_key, na, nb, Key128{}, io_a, a, b)));
    const Key128 eb = reversed_from<16>(smp_expect(kSmpPairingDhKeyCheck, 17).data() + 1);
    // The device's check swaps the nonces, IO capabilities and addresses; a mismatch fails with
    // DHKey Check Failed.
    if (ble_f6(mac_key, nb, na, Key128{}, io_b, b, a) != eb) {
      smp_fail(kSmpDhKeyCheckFailed);
      throw CommandError{": the device's DHKey check is wrong"};
    }
    // masked_key cuts the key to the agreed size.
    return masked_key(reversed(ltk), key_size);
  }

  Key pair_legacy(const std::array<uint8_t, 7>& preq,
                  const std::array<uint8_t, 7>& pres,
                  uint8_t key_size) {
    // Legacy Just Works: TK is zero, the confirms are exchanged before the randoms, and the
    // device's confirm is then recomputed from its random.
    const Key128 tk{};  // Just Works
    Key128 mrand;
    ble_random(mrand);
    auto confirm = [&](const Key128& r) {
      return ble_c1(tk,
                    r,
                    reversed(preq),
                    reversed(pres),
                    own_air_.type,
                    reversed(own_air_.bytes),
                    peer_air_.type,
                    reversed(peer_air_.bytes));
    };
    smp_send(kSmpPairingConfirm, reversed(confirm(mrand)));
    const Key128 sconfirm = reversed_from<16>(smp_expect(kSmpPairingConfirm, 17).data() + 1);
    smp_send(kSmpPairingRandom, reversed(mrand));
    const Key128 srand = reversed_from<16>(smp_expect(kSmpPairingRandom, 17).data() + 1);
    if (confirm(srand) != sconfirm) {
      smp_fail(kSmpConfirmValueFailed);
      throw CommandError{": the device's confirm value is wrong"};
    }
    // The short-term key is s1 of TK, the device's random and ours, masked to the key size.
    return masked_key(reversed(ble_s1(tk, srand, mrand)), key_size);
  }

  void encrypt() {
    require_connection();
    if (!bond_) {
      throw CommandError{": not bonded"};
    }
    // For a Secure Connections bond, rand and ediv are zero, as pair left them.
    start_encryption(bond_->rand, bond_->ediv, bond_->ltk);
    say("ble encrypted");
  }

  sim_ble_report_function report_ = nullptr;
  std::string path_;
  std::thread thread_;

  // Shared with the air's callbacks and the board connector.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::string>> commands_;
  std::deque<AirEvent> events_;
  uint64_t epoch_ = 0;  // written under the mutex by the central's thread only

  // The central's thread only.
  Address identity_;
  // Makes our resolvable private addresses and is sent as our Identity Information.
  Key irk_{};
  std::optional<Bond> bond_;
  // 0 while not connected; the id air_connect returned while connected.
  ConnectionId connection_ = 0;
  Address own_air_;
  Address peer_air_;
  // The last disconnection's reason, quoted by commands that end on it.
  uint8_t disconnect_reason_ = 0;
  // The MTU we offer in exchanges; mtu_ is the one in effect for reads and writes.
  uint16_t own_mtu_ = kDefaultMtu;
  uint16_t mtu_ = kAttDefaultMtu;
  bool encrypted_ = false;
  // The status and flag of the latest encryption change, reset by start_encryption before each
  // request.
  std::optional<std::pair<uint8_t, bool>> encryption_;
  // Lets handle_att keep a response only while transact waits; att_response_ holds it for transact
  // to take.
  bool att_waiting_ = false;
  std::optional<std::vector<uint8_t>> att_response_;
  bool pairing_ = false;
  // SMP PDUs received during pair, in arrival order, consumed by smp_expect.
  std::deque<std::vector<uint8_t>> smp_inbox_;
  // Discovery results, valid only for the current connection; connect and discover clear them.
  std::vector<Characteristic> characteristics_;
};

// Set once by sim_ble_central_start and never deleted.
Central* the_central = nullptr;

// Checks a line's words; returns the usage to answer, or nullptr.
const char* check(const std::vector<std::string>& w) {
  // Runs on the board connector's thread with the same parsers execute uses, so a queued command
  // holds every value execute dereferences. Returns the usage to answer, or null when every word
  // is valid.
  const size_t n = w.size();
  if (n < 2) {
    return "usage: ble scan|connect|disconnect|mtu|discover|read|write|write-cmd|subscribe|pair|"
           "encrypt|forget|status ... (see vyxel-sim --help)";
  }
  const std::string& c = w[1];
  if (c == "scan") {
    return n == 2 || (n == 3 && parse_seconds(w[2])) ? nullptr : "usage: ble scan [SECONDS]";
  }
  if (c == "connect") {
    for (size_t i = 2; i < n; i++) {
      const bool ok = w[i] == "rpa" || w[i] == "identity" || parse_address(w[i]) ||
                      (w[i].rfind("mtu=", 0) == 0 &&
                       parse_number(w[i].substr(4), kAttDefaultMtu, kAttMaxValue + 5)) ||
                      (w[i].rfind("timeout=", 0) == 0 && parse_seconds(w[i].substr(8)));
      if (!ok) {
        return "usage: ble connect [ADDR] [identity|rpa] [mtu=N] [timeout=SECONDS]";
      }
    }
    return nullptr;
  }
  if (c == "disconnect" || c == "discover" || c == "encrypt" || c == "forget" || c == "status") {
    return n == 2 ? nullptr : "usage: ble disconnect|discover|encrypt|forget|status";
  }
  if (c == "mtu") {
    return n == 3 && parse_number(w[2], kAttDefaultMtu, kAttMaxValue + 5)
               ? nullptr
               : "usage: ble mtu 23..517";
  }
  // A target word must parse as a handle or a UUID; whether it names a discovered characteristic
  // is checked only when the command runs.
  const auto target_ok = [](const std::string& t) {
    return parse_handle(t).has_value() || Uuid::parse(t).has_value();
  };
  if (c == "read") {
    return n == 3 && target_ok(w[2]) ? nullptr : "usage: ble read 0xHANDLE|UUID";
  }
  if (c == "write" || c == "write-cmd") {
    return n == 4 && target_ok(w[2]) && parse_value(w[3])
               ? nullptr
               : "usage: ble write|write-cmd 0xHANDLE|UUID HEX|HEX*N (at most 512 bytes)";
  }
  if (c == "subscribe") {
    return n == 4 && target_ok(w[2]) && (w[3] == "notify" || w[3] == "indicate" || w[3] == "off")
               ? nullptr
               : "usage: ble subscribe 0xHANDLE|UUID notify|indicate|off";
  }
  if (c == "pair") {
    for (size_t i = 2; i < n; i++) {
      if (w[i] != "legacy" && w[i] != "no-bond") {
        return "usage: ble pair [legacy] [no-bond]";
      }
    }
    return nullptr;
  }
  return "unknown ble command (see vyxel-sim --help)";
}

}  // namespace

}  // namespace sim_ble

// Later calls do nothing, so only the first state_dir and report take effect.
extern "C" void sim_ble_central_start(const char* state_dir, sim_ble_report_function report) {
  if (sim_ble::the_central != nullptr) {
    return;
  }
  sim_ble::the_central = new sim_ble::Central;  // lives as long as the process
  sim_ble::the_central->start(state_dir, report);
}

extern "C" const char* sim_ble_board_command(int argc, const char* const* argv, void* context) {
  (void)context;
  // argv is copied into strings, so the queued command does not depend on the caller's buffers
  // after this returns.
  std::vector<std::string> words(argv, argv + argc);
  const char* usage = sim_ble::check(words);
  if (usage != nullptr) {
    return usage;
  }
  if (sim_ble::the_central == nullptr) {
    return "the central does not run";
  }
  sim_ble::the_central->queue(std::move(words));
  return nullptr;
}

extern "C" const char* sim_ble_central_help(void) { return sim_ble::kHelp; }
