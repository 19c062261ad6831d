// The HCI controller of a central on the simulated air: commands, events, scanning, connections
// and ACL data.
#include "hci_controller.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "ble_crypto.h"

namespace sim_hci {

namespace {

using Clock = std::chrono::steady_clock;

// With send_event testing bit code - 1, this mask lets event codes 1 to 45 through (bits 0 to 44).
// It does not include LE Meta (0x3E, bit 61), so send_le_event drops every LE event until the
// host's Set Event Mask sets that bit. The constructor and do_reset both start from it.
constexpr uint64_t kDefaultEventMask = 0x00001FFFFFFFFFFFull;
// Bits 0 to 4: LE subevents 1 to 5. Data Length Change (7), Enhanced Connection Complete (10) and
// PHY Update Complete (12) stay masked until LE Set Event Mask turns them on.
constexpr uint64_t kDefaultLeEventMask = 0x1F;
// initiate_tick hands out connection handles from this value up to kLastHandle and wraps back
// here. Every handle therefore fits the 12 bits that the command handlers keep with & 0x0FFF.
constexpr uint16_t kFirstHandle = 0x0040;
constexpr uint16_t kLastHandle = 0x0EFF;
// The role octet of every Connection Complete: this controller only initiates, so it is always the
// central.
constexpr uint8_t kRoleCentral = 0x00;
// PHY values as Read PHY and PHY Update Complete carry them. Every Connection starts on kPhy1M
// until kPhy or LE Set PHY changes it.
constexpr uint8_t kPhy1M = 1;
constexpr uint8_t kPhy2M = 2;
// Read RSSI answers this for every connection. Cast to an octet it travels as 0xCE, two's
// complement of -50.
constexpr int8_t kLinkRssi = -50;
// poll returns this as the wait before its next call while scanning or initiating, so
// advertisements are looked at every 20 ms; otherwise it returns kIdleTick.
constexpr auto kScanTick = std::chrono::milliseconds(20);
constexpr auto kIdleTick = std::chrono::milliseconds(1000);
// The floor of the per-advertiser report spacing in scan_tick. An advertising interval of 16 gives
// 16 * 5 / 8 = 10 ms, raised to 20 ms.
constexpr auto kMinReportInterval = std::chrono::milliseconds(20);
// An accept-list entry of this type matches an advertiser with the same six octets whatever its
// address type (see accepted).
constexpr uint8_t kAddressAnonymous = 0xFF;
// Bits of the LE event mask: subevent N is bit N - 1.
constexpr uint64_t kLeEnhancedConnectionBit = 1ull << (kLeEnhancedConnectionComplete - 1);

// Octets of the link layer's time for `octets` on the 1M PHY: preamble, access address, header,
// check and the payload, 8 µs each.
uint16_t time_of(uint16_t octets) { return static_cast<uint16_t>((octets + 14) * 8); }

// Key for the scan maps: one octet of address type, then the six address octets. The same octets
// under another type are a different advertiser. The length-taking constructor keeps zero octets
// inside the key.
std::string key_of(const sim_ble::Address& a) {
  return std::string(1, static_cast<char>(a.type)) +
         std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
}

// Maps a legacy advertising PDU to its report event type; any PDU not listed, ADV_IND included, is
// reported as ADV_IND.
uint8_t report_type(sim_ble::AdvPdu pdu) {
  switch (pdu) {
    case sim_ble::AdvPdu::kAdvDirectInd:
      return kReportAdvDirectInd;
    case sim_ble::AdvPdu::kAdvScanInd:
      return kReportAdvScanInd;
    case sim_ble::AdvPdu::kAdvNonconnInd:
      return kReportAdvNonconnInd;
    default:
      return kReportAdvInd;
  }
}

// What the network processor's link layer offers a central: encryption, data length extension,
// privacy, the 2M PHY (as its remote features exchange says).
std::array<uint8_t, 8> peer_features() { return sim_ble::default_central_features().features; }

}  // namespace

// ---- The central's end of one connection on the air ----

class Controller::Link : public sim_ble::QueuedLink {
 public:
  // Each Link belongs to one Connection and tags everything the air pushes to it with that
  // connection's handle.
  Link(Controller* owner, uint16_t handle) : owner_(owner), handle_(handle) {}

 private:
  // The air calls this with events of the link. It only queues them through deliver, under the
  // inbox lock, and poll handles them later on the controller's own thread.
  void push(sim_ble::LinkEvent event) override {
    owner_->deliver(AirEvent{std::move(event), handle_});
  }
  Controller* owner_;
  uint16_t handle_;
};

// One open connection, owned through connections_ by its handle. Data length and PHY start at the
// link minimum and 1M, and change only through air events or the host's commands.
struct Controller::Connection {
  uint16_t handle = 0;
  sim_ble::ConnectionId id = 0;
  // Created before air_connect, which is given its pointer, and destroyed with the map entry. The
  // entry is erased only when kDisconnected arrives, or by end_all_links after air_disconnect.
  std::unique_ptr<Link> link;
  sim_ble::Address peer;
  sim_ble::ConnectionParameters parameters;
  uint16_t tx_octets = sim_ble::kLinkMinOctets;
  uint16_t tx_time = sim_ble::kLinkMinTime;
  uint16_t rx_octets = sim_ble::kLinkMinOctets;
  uint16_t rx_time = sim_ble::kLinkMinTime;
  uint8_t tx_phy = kPhy1M;
  uint8_t rx_phy = kPhy1M;
  bool encrypted = false;
  // While set, the handle stays taken (initiate_tick skips it), a second Disconnect or Enable
  // Encryption is refused, and whole L2CAP frames from the host are no longer sent to the air.
  bool gone = false;  // the air ended it; its disconnection waits in the inbox
  // One assembler per connection, so fragments of different handles never mix.
  L2capAssembler assembler;
};

// One command from the host: its opcode and parameters.
struct Controller::Command {
  uint16_t op = 0;
  // Points into the packet handed to on_packet and is valid only while the handler runs.
  // on_command has checked its size against the table before any handler indexes it.
  std::span<const uint8_t> p;
};

// How a command is checked and answered: its parameter length (-1: at least `min_length`), how
// long its return parameters are after the status (for a refusal with Command Complete), and
// whether it is answered with Command Status (and events later) rather than Command Complete.
struct Controller::CommandInfo {
  // Fields in the order of the kCommands initializers. The handler may index p up to length - 1
  // without further checks.
  uint16_t op;
  int length;
  uint8_t min_length;
  // Used only by refuse: a refused Command Complete still carries 1 + return_length octets.
  uint8_t return_length;
  bool status_first;
  Handler handler;
  // Where the command's bit stands in the 64-octet answer of Read Local Supported Commands: octet,
  // then bit 0 to 7.
  uint8_t octet;  // its bit in the supported commands
  uint8_t bit;
};

// A linear search of a static table built on the first call. The order of entries does not matter,
// and nullptr means the command is unknown. A new command needs an entry here, a handler, and its
// opcode in supported_commands' list.
const Controller::CommandInfo* Controller::find_command(uint16_t op) {
  static const CommandInfo kCommands[] = {
      {kOpDisconnect, 3, 0, 0, true, &Controller::cmd_disconnect, 0, 5},
      {kOpReadRemoteVersion, 2, 0, 0, true, &Controller::cmd_read_remote_version, 2, 7},
      {kOpSetEventMask, 8, 0, 0, false, &Controller::cmd_set_event_mask, 5, 6},
      {kOpReset, 0, 0, 0, false, &Controller::cmd_reset, 5, 7},
      {kOpSetEventFilter, -1, 1, 0, false, &Controller::cmd_set_event_filter, 6, 0},
      {kOpSetEventMaskPage2, 8, 0, 0, false, &Controller::cmd_success, 22, 2},
      {kOpReadLeHostSupported, 0, 0, 2, false, &Controller::cmd_read_le_host_supported, 24, 5},
      {kOpWriteLeHostSupported, 2, 0, 0, false, &Controller::cmd_write_le_host_supported, 24, 6},
      {kOpReadLocalVersion, 0, 0, 8, false, &Controller::cmd_read_local_version, 14, 3},
      {kOpReadLocalCommands, 0, 0, 64, false, &Controller::cmd_read_local_commands, 14, 4},
      {kOpReadLocalFeatures, 0, 0, 8, false, &Controller::cmd_read_local_features, 14, 5},
      {kOpReadBufferSize, 0, 0, 7, false, &Controller::cmd_read_buffer_size, 14, 7},
      {kOpReadBdAddr, 0, 0, 6, false, &Controller::cmd_read_bd_addr, 15, 1},
      {kOpReadRssi, 2, 0, 3, false, &Controller::cmd_read_rssi, 15, 5},
      {kOpLeSetEventMask, 8, 0, 0, false, &Controller::cmd_le_set_event_mask, 25, 0},
      {kOpLeReadBufferSize, 0, 0, 3, false, &Controller::cmd_le_read_buffer_size, 25, 1},
      {kOpLeReadLocalFeatures, 0, 0, 8, false, &Controller::cmd_le_read_local_features, 25, 2},
      {kOpLeSetRandomAddress, 6, 0, 0, false, &Controller::cmd_le_set_random_address, 25, 4},
      {kOpLeSetScanParameters, 7, 0, 0, false, &Controller::cmd_le_set_scan_parameters, 26, 2},
      {kOpLeSetScanEnable, 2, 0, 0, false, &Controller::cmd_le_set_scan_enable, 26, 3},
      {kOpLeCreateConnection, 25, 0, 0, true, &Controller::cmd_le_create_connection, 26, 4},
      {kOpLeCreateConnectionCancel,
       0,
       0,
       0,
       false,
       &Controller::cmd_le_create_connection_cancel,
       26,
       5},
      {kOpLeReadAcceptListSize, 0, 0, 1, false, &Controller::cmd_le_read_accept_list_size, 26, 6},
      {kOpLeClearAcceptList, 0, 0, 0, false, &Controller::cmd_le_clear_accept_list, 26, 7},
      {kOpLeAddToAcceptList, 7, 0, 0, false, &Controller::cmd_le_add_to_accept_list, 27, 0},
      {kOpLeRemoveFromAcceptList,
       7,
       0,
       0,
       false,
       &Controller::cmd_le_remove_from_accept_list,
       27,
       1},
      {kOpLeConnectionUpdate, 14, 0, 0, true, &Controller::cmd_le_connection_update, 27, 2},
      {kOpLeReadRemoteFeatures, 2, 0, 0, true, &Controller::cmd_le_read_remote_features, 27, 5},
      {kOpLeEncrypt, 32, 0, 16, false, &Controller::cmd_le_encrypt, 27, 6},
      {kOpLeRand, 0, 0, 8, false, &Controller::cmd_le_rand, 27, 7},
      {kOpLeEnableEncryption, 28, 0, 0, true, &Controller::cmd_le_enable_encryption, 28, 0},
      {kOpLeReadSupportedStates, 0, 0, 8, false, &Controller::cmd_le_read_supported_states, 28, 3},
      {kOpLeSetDataLength, 6, 0, 2, false, &Controller::cmd_le_set_data_length, 33, 6},
      {kOpLeReadDefaultDataLength,
       0,
       0,
       4,
       false,
       &Controller::cmd_le_read_default_data_length,
       33,
       7},
      {kOpLeWriteDefaultDataLength,
       4,
       0,
       0,
       false,
       &Controller::cmd_le_write_default_data_length,
       34,
       0},
      {kOpLeReadMaxDataLength, 0, 0, 8, false, &Controller::cmd_le_read_max_data_length, 35, 3},
      {kOpLeReadPhy, 2, 0, 4, false, &Controller::cmd_le_read_phy, 35, 4},
      {kOpLeSetDefaultPhy, 3, 0, 0, false, &Controller::cmd_le_set_default_phy, 35, 5},
      {kOpLeSetPhy, 7, 0, 0, true, &Controller::cmd_le_set_phy, 35, 6},
  };
  // At most one entry per opcode is expected; the first match wins.
  for (const CommandInfo& info : kCommands) {
    if (info.op == op) {
      return &info;
    }
  }
  return nullptr;
}

// Builds the bitmap from the table. Each opcode of kAll must have a table entry, since
// find_command's result is used unchecked. For example kOpReset (octet 5, bit 7) sets bits[5] |=
// 0x80.
std::array<uint8_t, 64> Controller::supported_commands() {
  static const uint16_t kAll[] = {
      kOpDisconnect,
      kOpReadRemoteVersion,
      kOpSetEventMask,
      kOpReset,
      kOpSetEventFilter,
      kOpSetEventMaskPage2,
      kOpReadLeHostSupported,
      kOpWriteLeHostSupported,
      kOpReadLocalVersion,
      kOpReadLocalCommands,
      kOpReadLocalFeatures,
      kOpReadBufferSize,
      kOpReadBdAddr,
      kOpReadRssi,
      kOpLeSetEventMask,
      kOpLeReadBufferSize,
      kOpLeReadLocalFeatures,
      kOpLeSetRandomAddress,
      kOpLeSetScanParameters,
      kOpLeSetScanEnable,
      kOpLeCreateConnection,
      kOpLeCreateConnectionCancel,
      kOpLeReadAcceptListSize,
      kOpLeClearAcceptList,
      kOpLeAddToAcceptList,
      kOpLeRemoveFromAcceptList,
      kOpLeConnectionUpdate,
      kOpLeReadRemoteFeatures,
      kOpLeEncrypt,
      kOpLeRand,
      kOpLeEnableEncryption,
      kOpLeReadSupportedStates,
      kOpLeSetDataLength,
      kOpLeReadDefaultDataLength,
      kOpLeWriteDefaultDataLength,
      kOpLeReadMaxDataLength,
      kOpLeReadPhy,
      kOpLeSetDefaultPhy,
      kOpLeSetPhy,
  };
  std::array<uint8_t, 64> bits{};
  for (uint16_t op : kAll) {
    const CommandInfo* info = find_command(op);
    // Several commands share an octet, so bits are ORed in, not assigned.
    bits[info->octet] = static_cast<uint8_t>(bits[info->octet] | 1u << info->bit);
  }
  return bits;
}

// The decoder's callbacks capture this, so every packet fed to host_bytes ends in on_packet or
// on_garbage of this object. Both event masks start at the defaults that do_reset restores.
Controller::Controller(const std::array<uint8_t, 6>& public_address,
                       Output output,
                       std::function<void()> wake)
    : public_address_(public_address),
      output_(std::move(output)),
      wake_(std::move(wake)),
      decoder_([this](Packet packet) { on_packet(std::move(packet)); },
               [this](uint8_t byte) { on_garbage(byte); }),
      event_mask_(kDefaultEventMask),
      le_event_mask_(kDefaultLeEventMask) {}

// Ends every link on the air before the Link objects the air points to are destroyed with
// connections_.
Controller::~Controller() { end_all_links(); }

// May be called from the air's threads. The lock covers only the push; wake_ is optional and is
// called after the lock is released.
void Controller::deliver(AirEvent event) {
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    inbox_.push_back(std::move(event));
  }
  if (wake_) {
    wake_();
  }
}

// A copy taken under the lock, so its fields belong to one moment.
Counters Controller::counters() const {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  return counters_;
}

// Reads the mirrored scanning_, initiating_ and open_connections_ rather than scan_ and initiate_.
// snprintf cuts a line longer than the 320-octet buffer.
std::string Controller::status_line() const {
  const Counters c = counters();
  char line[320];
  snprintf(line,
           sizeof(line),
           "hci scanning=%s initiating=%s connections=%u commands=%u unknown=%u refused=%u "
           "acl_in=%u acl_dropped=%u acl_out=%u garbage=%u reports=%u resets=%u",
           scanning_ ? "on" : "off",
           initiating_ ? "on" : "off",
           static_cast<unsigned>(open_connections_),
           static_cast<unsigned>(c.commands),
           static_cast<unsigned>(c.unknown_commands),
           static_cast<unsigned>(c.refused_commands),
           static_cast<unsigned>(c.acl_in),
           static_cast<unsigned>(c.acl_dropped),
           static_cast<unsigned>(c.acl_out),
           static_cast<unsigned>(c.garbage),
           static_cast<unsigned>(c.reports),
           static_cast<unsigned>(c.resets));
  return line;
}

// Takes counters_mutex_ for each single increment. The do/while makes it one statement after an if
// without braces.
#define COUNT(field)                                         \
  do {                                                       \
    std::lock_guard<std::mutex> count_lock(counters_mutex_); \
    counters_.field++;                                       \
  } while (0)

// ---- The host's side ----

void Controller::host_bytes(std::span<const uint8_t> bytes) { decoder_.feed(bytes); }

// Forgets a half-received packet, then does what HCI Reset does: all links end, and masks,
// addresses and lists return to their defaults.
void Controller::host_gone() {
  decoder_.reset();
  do_reset();
}

// Called once per run of unframable octets. The Hardware Error event (code 0x10, bit 15, inside
// the default mask) tells the host that octets were lost.
void Controller::on_garbage(uint8_t byte) {
  COUNT(garbage);
  fprintf(stderr, "hci: 0x%02X is no packet indicator: bytes skipped up to the next one\n", byte);
  const uint8_t code[] = {kHwErrorUnknownPacket};
  send_event(kEvtHardwareError, code);
}

// Only commands and ACL data are taken; any other framed packet is answered with the same Hardware
// Error as garbage.
void Controller::on_packet(Packet packet) {
  switch (packet.indicator) {
    case kPacketCommand:
      on_command(packet.bytes);
      break;
    case kPacketAcl:
      on_acl(packet.bytes);
      break;
    default: {
      // SCO, ISO and events: nothing a host sends to an LE controller.
      fprintf(stderr, "hci: packet of type 0x%02X dropped\n", packet.indicator);
      const uint8_t code[] = {kHwErrorUnknownPacket};
      send_event(kEvtHardwareError, code);
      break;
    }
  }
}

// Every packet to the host, events and ACL data alike, goes out here in the order it is built.
void Controller::send(std::vector<uint8_t> packet) { output_(std::move(packet)); }

// Command Complete, Command Status and Number Of Completed Packets are never masked: the host
// counts on them for command and data flow control. A code outside 1 to 64 is never masked either.
// Example: Disconnection Complete (0x05) passes only while bit 4 is set.
void Controller::send_event(uint8_t code, std::span<const uint8_t> parameters) {
  const bool maskable = code != kEvtCommandComplete && code != kEvtCommandStatus &&
                        code != kEvtNumberOfCompletedPackets;
  if (maskable && code >= 1 && code <= 64 && (event_mask_ & 1ull << (code - 1)) == 0) {
    return;
  }
  send(event(code, parameters));
}

// Needs both the LE Meta bit (bit 61) of the event mask and bit subevent - 1 of the LE mask.
// Example: Data Length Change (7) needs LE mask bit 6, which the default 0x1F lacks.
void Controller::send_le_event(uint8_t subevent, std::span<const uint8_t> parameters) {
  if ((event_mask_ & 1ull << (kEvtLeMeta - 1)) == 0 ||
      (le_event_mask_ & 1ull << (subevent - 1)) == 0) {
    return;
  }
  send(le_meta(subevent, parameters));
}

// For commands whose return parameters are built in full by their handler, status first.
void Controller::complete(const Command& command, std::vector<uint8_t> return_parameters) {
  send(command_complete(command.op, return_parameters));
}

// A failing status goes through refuse, so it is counted and the return parameters keep their full
// length.
void Controller::complete_status(const Command& command, uint8_t status_code) {
  if (status_code != kSuccess) {
    refuse(command, status_code);
    return;
  }
  const uint8_t parameters[] = {kSuccess};
  send(command_complete(command.op, parameters));
}

// Command Status with any code, not counted as a refusal; the commands with status_first use it to
// say they have begun.
void Controller::status(const Command& command, uint8_t status_code) {
  send(command_status(status_code, command.op));
}

// Unknown commands and those answered with Command Status get a Command Status. The others get a
// Command Complete padded to their length: Read RSSI (return_length 3) is refused with four
// octets, {status, 0, 0, 0}.
void Controller::refuse(const Command& command, uint8_t status_code) {
  COUNT(refused_commands);
  const CommandInfo* info = find_command(command.op);
  if (info == nullptr || info->status_first) {
    send(command_status(status_code, command.op));
    return;
  }
  // The return parameters keep their length; past the status they mean nothing.
  std::vector<uint8_t> parameters(1u + info->return_length, 0);
  parameters[0] = status_code;
  send(command_complete(command.op, parameters));
}

// bytes start at the opcode: two octets of opcode, one of parameter length, then the parameters.
// The size of the parameters comes from the decoder's framing, which followed that length octet.
void Controller::on_command(std::span<const uint8_t> bytes) {
  COUNT(commands);
  Command command;
  command.op = le16(bytes.data());
  // Takes everything after the three header octets as the parameters.
  command.p = bytes.subspan(3);
  const CommandInfo* info = find_command(command.op);
  if (info == nullptr) {
    COUNT(unknown_commands);
    fprintf(stderr, "hci: unknown command 0x%04X\n", command.op);
    send(command_status(kErrUnknownCommand, command.op));
    return;
  }
  // Fixed-length commands must match exactly; Disconnect needs 3 octets. Variable ones (length -1)
  // need at least min_length; Set Event Filter needs 1.
  const bool length_ok = info->length >= 0 ? command.p.size() == static_cast<size_t>(info->length)
                                           : command.p.size() >= info->min_length;
  if (!length_ok) {
    fprintf(stderr,
            "hci: command 0x%04X with %u parameter octets refused\n",
            command.op,
            static_cast<unsigned>(command.p.size()));
    refuse(command, kErrInvalidParameters);
    return;
  }
  (this->*info->handler)(command);
}

// Every ACL packet, whole or dropped, for a known handle or not, is answered with Number Of
// Completed Packets for its handle. Otherwise the host's count of free buffers would shrink for
// good.
void Controller::on_acl(std::span<const uint8_t> bytes) {
  COUNT(acl_in);
  AclHeader acl;
  parse_acl(bytes, &acl);  // whole: the decoder framed it by its length
  // The handle arrives already split from the boundary and broadcast flags by parse_acl.
  Connection* c = connection(acl.handle);
  const char* problem = nullptr;
  if (c == nullptr) {
    problem = "for no connection";
  } else if (acl.broadcast != 0) {
    problem = "marked as broadcast";
  } else if (acl.data.size() > kAclBufferSize) {
    problem = "longer than a buffer";
  }
  if (problem == nullptr) {
    bool interrupted = false;
    // A start that breaks off an unfinished frame still begins a new one; only the old one is
    // lost.
    const L2capAssembler::Result result = c->assembler.add(acl.boundary, acl.data, &interrupted);
    if (interrupted) {
      fprintf(stderr, "hci: unfinished L2CAP frame on 0x%04X dropped\n", acl.handle);
    }
    switch (result) {
      case L2capAssembler::Result::kComplete:
        COUNT(frames_in);
        // Frames completed after Disconnect are discarded without being counted as dropped.
        if (!c->gone) {
          sim_ble::air_send(c->id, c->assembler.cid(), c->assembler.payload());
        }
        break;
      case L2capAssembler::Result::kPending:
        break;
      case L2capAssembler::Result::kOrphan:
        problem = "a continuation without a start";
        break;
      case L2capAssembler::Result::kOverlong:
        problem = "beyond its L2CAP frame";
        break;
      case L2capAssembler::Result::kBadBoundary:
        problem = "with a reserved boundary flag";
        break;
    }
  }
  if (problem != nullptr) {
    COUNT(acl_dropped);
    fprintf(stderr, "hci: ACL data on 0x%04X %s dropped\n", acl.handle, problem);
  }
  // The packet's buffer is free again (also for a dropped one, or the host would run out).
  send(completed_packets(acl.handle, 1));
}

// ---- State ----

Controller::Connection* Controller::connection(uint16_t handle) {
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : it->second.get();
}

// Own address types 1 and 3 use the random address once one is set. Every other case uses the
// public address bytes with the type Address has by default. Scan enable and Create Connection
// refuse types 1 and 3 while no random address is set.
sim_ble::Address Controller::own_address(uint8_t own_type) const {
  sim_ble::Address a;
  if ((own_type == 1 || own_type == 3) && random_address_) {
    a.type = 1;
    a.bytes = *random_address_;
    return a;
  }
  a.bytes = public_address_;
  return a;
}

// An entry matches on its six octets and on either the same address type or kAddressAnonymous.
bool Controller::accepted(const sim_ble::Address& address) const {
  return std::any_of(accept_list_.begin(), accept_list_.end(), [&](const sim_ble::Address& a) {
    return a.bytes == address.bytes && (a.type == address.type || a.type == kAddressAnonymous);
  });
}

// Before the Link objects go, each link still open on the air is ended. Then the inbox is emptied:
// the events these ends queued, Disconnection Complete among them, never reach the host.
void Controller::end_all_links() {
  for (auto& [handle, c] : connections_) {
    if (!c->gone) {
      // The link hears its end before this returns; nothing arrives for it afterwards.
      sim_ble::air_disconnect(c->id, kErrRemoteUserTerminated);
    }
  }
  // The map owns the Links, so clearing it destroys them only after the air has let them go.
  connections_.clear();
  open_connections_ = 0;
  std::lock_guard<std::mutex> lock(inbox_mutex_);
  inbox_.clear();
}

// Ends the links first, so no air event can act on state restored below. Then every host-set value
// returns to its start.
void Controller::do_reset() {
  end_all_links();
  event_mask_ = kDefaultEventMask;
  le_event_mask_ = kDefaultLeEventMask;
  random_address_.reset();
  scan_ = Scan{};
  initiate_.reset();
  accept_list_.clear();
  default_tx_octets_ = sim_ble::kLinkMinOctets;
  default_tx_time_ = sim_ble::kLinkMinTime;
  // After a reset the host is taken to support LE again.
  le_host_supported_ = true;
  scanning_ = false;
  initiating_ = false;
  COUNT(resets);
}

// ---- Scanning and initiating ----

std::chrono::milliseconds Controller::poll() {
  // The inbox is swapped out under the lock and handled without it. Air calls made while handling,
  // such as air_disconnect pushing an event back through deliver, find the lock free, and what
  // they queue waits for the next poll.
  std::deque<AirEvent> events;
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    events.swap(inbox_);
  }
  for (AirEvent& e : events) {
    air_event(e);
  }
  if (scan_.enabled) {
    scan_tick(Clock::now());
  }
  if (initiate_) {
    initiate_tick();
  }
  // Returns how long the caller may wait before the next poll.
  return scan_.enabled || initiate_ ? kScanTick : kIdleTick;
}

// The duplicate key joins advertiser, report type and data. With duplicates filtered, new data or
// a first scan response is still reported. One report per event: count 1, type, address type,
// address, data length, data, RSSI.
void Controller::report(const sim_ble::Advertisement& a, uint8_t type, bool scan_response) {
  const std::vector<uint8_t>& data = scan_response ? a.scan_response : a.data;
  std::string key = key_of(a.advertiser) + static_cast<char>(type);
  key.append(reinterpret_cast<const char*>(data.data()), data.size());
  // seen only grows while scanning; cmd_le_set_scan_enable empties it when scanning turns on from
  // off.
  if (scan_.filter_duplicates && !scan_.seen.insert(key).second) {
    return;
  }
  std::vector<uint8_t> p = {1, type, a.advertiser.type};
  p.insert(p.end(), a.advertiser.bytes.begin(), a.advertiser.bytes.end());
  p.push_back(static_cast<uint8_t>(data.size()));
  p.insert(p.end(), data.begin(), data.end());
  // The signed RSSI travels as its two's complement octet.
  p.push_back(static_cast<uint8_t>(a.rssi));
  COUNT(reports);
  send_le_event(kLeAdvertisingReport, p);
}

// Each tick looks at every advertisement on the air and reports each advertiser at most once per
// its own interval. Example: interval 160 gives 160 * 5 / 8 = 100 ms, so a device heard on every
// 20 ms tick is reported every 100 ms.
void Controller::scan_tick(Clock::time_point now) {
  const sim_ble::Address own = own_address(scan_.own_type);
  for (const sim_ble::Advertisement& a : sim_ble::air_scan()) {
    // A directed advertisement is heard only when its target equals our own address for the scan's
    // own address type.
    if (a.pdu == sim_ble::AdvPdu::kAdvDirectInd && !(a.target == own)) {
      continue;  // directed at another device
    }
    // Filter policies 1 and 3 hear only the devices of the accept list.
    if ((scan_.policy & 1) != 0 && !accepted(a.advertiser)) {
      continue;
    }
    const std::string who = key_of(a.advertiser);
    const auto interval = std::max<std::chrono::milliseconds>(
        kMinReportInterval, std::chrono::milliseconds(a.interval * 5 / 8));
    auto last = scan_.last.find(who);
    // The first sighting of an advertiser has no entry in last and is always reported.
    if (last != scan_.last.end() && now - last->second < interval) {
      continue;
    }
    scan_.last[who] = now;
    report(a, report_type(a.pdu), false);
    // An active scanner asks scannable advertisers for their scan response.
    const bool scannable =
        a.pdu == sim_ble::AdvPdu::kAdvInd || a.pdu == sim_ble::AdvPdu::kAdvScanInd;
    // Type 1 is active scanning. The scan response is reported right after its advertisement and
    // shares its rate limit.
    if (scan_.type == 1 && scannable) {
      report(a, kReportScanRsp, true);
    }
  }
}

// Connects to the first advertiser that is connectable and wanted, at most one per tick. want is a
// copy because initiate_ is reset on success.
void Controller::initiate_tick() {
  const Initiate want = *initiate_;
  const sim_ble::Address own = own_address(want.own_type);
  for (const sim_ble::Advertisement& a : sim_ble::air_scan()) {
    const bool connectable = a.pdu == sim_ble::AdvPdu::kAdvInd ||
                             (a.pdu == sim_ble::AdvPdu::kAdvDirectInd && a.target == own);
    // Policy 1 takes any accept-list device; policy 0 only the exact peer, whose type
    // cmd_le_create_connection has folded to 0 or 1.
    const bool wanted = want.policy == 1 ? accepted(a.advertiser) : a.advertiser == want.peer;
    if (!connectable || !wanted) {
      continue;
    }
    uint16_t handle = next_handle_;
    // Skips handles in use, so a disconnecting (gone) connection keeps its handle. Example:
    // next_handle_ 0x0EFF taken moves on to 0x0040. The range holds 3776 handles, and the loop
    // needs one of them free.
    while (connections_.count(handle) != 0) {
      handle = handle >= kLastHandle ? kFirstHandle : static_cast<uint16_t>(handle + 1);
    }
    // Moves past the chosen handle, so a handle just freed is not handed out again at once.
    next_handle_ = handle >= kLastHandle ? kFirstHandle : static_cast<uint16_t>(handle + 1);
    auto c = std::make_unique<Connection>();
    c->handle = handle;
    c->link = std::make_unique<Link>(this, handle);
    c->peer = a.advertiser;
    c->parameters = want.parameters;
    std::string error;
    // Returns 0 when the advertiser does not take the request. The unique_ptr then destroys the
    // new Connection and its Link at continue, and initiation goes on.
    c->id = sim_ble::air_connect(own,
                                 a.advertiser,
                                 want.parameters,
                                 sim_ble::default_central_features(),
                                 c->link.get(),
                                 &error);
    if (c->id == 0) {
      // The advertiser did not take this request; the initiator keeps listening.
      continue;
    }
    initiate_.reset();
    initiating_ = false;
    // The reference stays valid after the move because the Connection itself stays where it is;
    // only its owning pointer moves.
    Connection& connection = *c;
    connections_[handle] = std::move(c);
    open_connections_ = static_cast<uint32_t>(connections_.size());
    COUNT(connections);
    // Sent only once the connection is in the map, so the host can use the handle as soon as it
    // hears it.
    connection_complete(connection);
    return;
  }
}

// The legacy event has 18 octets: status 1, handle 2, role 1, address type 1, address 6, interval
// 2, latency 2, timeout 2, clock accuracy 1. The enhanced one has 30, with two zero addresses
// after the peer's. The enhanced form is chosen whenever the host has unmasked it.
void Controller::connection_complete(const Connection& c) {
  std::vector<uint8_t> p = {kSuccess};
  put16(p, c.handle);
  p.push_back(kRoleCentral);
  p.push_back(c.peer.type);
  p.insert(p.end(), c.peer.bytes.begin(), c.peer.bytes.end());
  const bool enhanced = (le_event_mask_ & kLeEnhancedConnectionBit) != 0;
  if (enhanced) {
    // No private addresses of our own, none of the peer resolved here.
    p.insert(p.end(), 12, 0);
  }
  put16(p, c.parameters.interval);
  put16(p, c.parameters.latency);
  put16(p, c.parameters.timeout);
  p.push_back(0);  // the central's clock accuracy: 500 ppm
  send_le_event(enhanced ? kLeEnhancedConnectionComplete : kLeConnectionComplete, p);
}

// Events for a handle no longer in the map are ignored.
void Controller::air_event(AirEvent& e) {
  Connection* c = connection(e.handle);
  if (c == nullptr) {
    return;  // the connection ended before (a reset)
  }
  switch (e.kind) {
    case AirEvent::Kind::kL2cap: {
      COUNT(frames_out);
      // What the peer sent arrives in air packets of the link's data length; each is an ACL
      // data packet here.
      for (std::vector<uint8_t>& packet : acl_packets(c->handle, e.cid, e.payload, c->rx_octets)) {
        COUNT(acl_out);
        send(std::move(packet));
      }
      break;
    }
    case AirEvent::Kind::kEncryption: {
      std::vector<uint8_t> p = {e.status};
      put16(p, c->handle);
      // Success on a link already encrypted is a key refresh. Any other outcome is an Encryption
      // Change, and a failure leaves the link unencrypted.
      if (e.status == kSuccess && c->encrypted) {
        send_event(kEvtEncryptionKeyRefreshComplete, p);
        break;
      }
      c->encrypted = e.status == kSuccess && e.flag;
      p.push_back(c->encrypted ? 1 : 0);
      send_event(kEvtEncryptionChange, p);
      break;
    }
    case AirEvent::Kind::kParameters: {
      // The parameters as the air reports them replace the connection's; the host hears them in
      // Connection Update Complete.
      c->parameters = e.parameters;
      std::vector<uint8_t> p = {kSuccess};
      put16(p, c->handle);
      put16(p, e.parameters.interval);
      put16(p, e.parameters.latency);
      put16(p, e.parameters.timeout);
      send_le_event(kLeConnectionUpdateComplete, p);
      break;
    }
    case AirEvent::Kind::kDataLength: {
      // e.a is the transmit and e.b the receive octet count; the times are derived with time_of.
      // Example: 251 octets give (251 + 14) * 8 = 2120 µs, 27 give 328 µs.
      c->tx_octets = e.a;
      c->tx_time = time_of(e.a);
      c->rx_octets = e.b;
      c->rx_time = time_of(e.b);
      std::vector<uint8_t> p;
      put16(p, c->handle);
      put16(p, c->tx_octets);
      put16(p, c->tx_time);
      put16(p, c->rx_octets);
      put16(p, c->rx_time);
      send_le_event(kLeDataLengthChange, p);
      break;
    }
    case AirEvent::Kind::kPhy: {
      c->tx_phy = static_cast<uint8_t>(e.a);
      c->rx_phy = static_cast<uint8_t>(e.b);
      std::vector<uint8_t> p = {kSuccess};
      put16(p, c->handle);
      p.push_back(c->tx_phy);
      p.push_back(c->rx_phy);
      send_le_event(kLePhyUpdateComplete, p);
      break;
    }
    // Status, handle and reason are built before the erase, since c points into the erased entry.
    // This event is also how a Disconnect the host asked for completes.
    case AirEvent::Kind::kDisconnected: {
      std::vector<uint8_t> p = {kSuccess};
      put16(p, c->handle);
      p.push_back(e.status);
      connections_.erase(e.handle);
      open_connections_ = static_cast<uint32_t>(connections_.size());
      send_event(kEvtDisconnectionComplete, p);
      break;
    }
  }
}

// ---- Commands: link control ----

void Controller::cmd_disconnect(const Command& cmd) {
  // The upper four bits of the handle field are flags and are dropped; the same holds in each
  // handler that reads a handle.
  const uint16_t handle = le16(&cmd.p[0]) & 0x0FFF;
  const uint8_t reason = cmd.p[2];
  const uint8_t allowed[] = {0x05, 0x13, 0x14, 0x15, 0x1A, 0x29, 0x3B};
  Connection* c = connection(handle);
  // A connection already ending cannot be disconnected twice.
  if (c == nullptr || c->gone) {
    refuse(cmd, kErrUnknownConnection);
    return;
  }
  if (std::find(std::begin(allowed), std::end(allowed), reason) == std::end(allowed)) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  // The status goes out first. air_disconnect queues the link's end through deliver, and poll
  // turns it into Disconnection Complete, so the host hears them in that order.
  status(cmd, kSuccess);
  c->gone = true;
  // The peer hears `reason`; our link hears its end (local host terminated) before this returns.
  sim_ble::air_disconnect(c->id, reason);
}

// The answer comes from this controller's own constants, without an exchange on the air. The
// status and the completion event go out in the same call.
void Controller::cmd_read_remote_version(const Command& cmd) {
  const uint16_t handle = le16(&cmd.p[0]) & 0x0FFF;
  if (connection(handle) == nullptr) {
    refuse(cmd, kErrUnknownConnection);
    return;
  }
  status(cmd, kSuccess);
  std::vector<uint8_t> p = {kSuccess};
  put16(p, handle);
  p.push_back(kHciVersion);
  put16(p, kManufacturer);
  put16(p, 0);
  send_event(kEvtReadRemoteVersionComplete, p);
}

// ---- Commands: controller and baseband ----

void Controller::cmd_set_event_mask(const Command& cmd) {
  // The eight parameter octets are read least significant first: p[0] holds bits 0 to 7.
  event_mask_ = 0;
  for (size_t i = 0; i < 8; i++) {
    event_mask_ |= static_cast<uint64_t>(cmd.p[i]) << (8 * i);
  }
  complete_status(cmd, kSuccess);
}

// The reset runs before the answer. Command Complete is never masked, so it reaches the host even
// though the masks have just returned to their defaults.
void Controller::cmd_reset(const Command& cmd) {
  do_reset();
  complete_status(cmd, kSuccess);
}

void Controller::cmd_set_event_filter(const Command& cmd) {
  // Event filters are of BR/EDR; "clear all filters" is the only one an LE controller takes.
  complete_status(cmd, cmd.p[0] == 0 ? kSuccess : kErrInvalidParameters);
}

// For commands accepted with nothing to change, such as Set Event Mask Page 2.
void Controller::cmd_success(const Command& cmd) { complete_status(cmd, kSuccess); }

void Controller::cmd_read_le_host_supported(const Command& cmd) {
  // Status, LE supported host, and a zero for simultaneous LE and BR/EDR: the two return octets of
  // the table.
  complete(cmd, {kSuccess, static_cast<uint8_t>(le_host_supported_ ? 1 : 0), 0});
}

void Controller::cmd_write_le_host_supported(const Command& cmd) {
  if (cmd.p[0] > 1) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  le_host_supported_ = cmd.p[0] == 1;
  complete_status(cmd, kSuccess);
}

// ---- Commands: informational ----

void Controller::cmd_read_local_version(const Command& cmd) {
  // Nine octets: status, HCI version, revision (2), the same version again as LMP version,
  // manufacturer (2), subversion (2).
  std::vector<uint8_t> p = {kSuccess, kHciVersion};
  put16(p, 0);  // HCI revision
  p.push_back(kHciVersion);
  put16(p, kManufacturer);
  put16(p, 0);  // LMP subversion
  complete(cmd, p);
}

void Controller::cmd_read_local_commands(const Command& cmd) {
  // Built from the command table, so the bitmap lists exactly the commands this controller
  // handles.
  const std::array<uint8_t, 64> bits = supported_commands();
  std::vector<uint8_t> p = {kSuccess};
  p.insert(p.end(), bits.begin(), bits.end());
  complete(cmd, p);
}

void Controller::cmd_read_local_features(const Command& cmd) {
  constexpr uint8_t kBrEdrNotSupported = 0x20;  // octet 4
  constexpr uint8_t kLeSupported = 0x40;        // octet 4
  // Eight feature octets after the status; only octet 4 has bits set.
  complete(cmd, {kSuccess, 0, 0, 0, 0, kBrEdrNotSupported | kLeSupported, 0, 0, 0});
}

void Controller::cmd_read_buffer_size(const Command& cmd) {
  // The LE buffers are the only ones.
  std::vector<uint8_t> p = {kSuccess};
  // Status, ACL data length (2), SCO length (1), ACL buffer count (2), SCO count (2): seven octets
  // after the status.
  put16(p, kAclBufferSize);
  p.push_back(0);
  put16(p, kAclBuffers);
  put16(p, 0);
  complete(cmd, p);
}

void Controller::cmd_read_bd_addr(const Command& cmd) {
  std::vector<uint8_t> p = {kSuccess};
  p.insert(p.end(), public_address_.begin(), public_address_.end());
  complete(cmd, p);
}

void Controller::cmd_read_rssi(const Command& cmd) {
  const uint16_t handle = le16(&cmd.p[0]) & 0x0FFF;
  if (connection(handle) == nullptr) {
    refuse(cmd, kErrUnknownConnection);
    return;
  }
  std::vector<uint8_t> p = {kSuccess};
  put16(p, handle);
  // The cast keeps the two's complement bit pattern of the signed constant.
  p.push_back(static_cast<uint8_t>(kLinkRssi));
  complete(cmd, p);
}

// ---- Commands: LE ----

void Controller::cmd_le_set_event_mask(const Command& cmd) {
  // Read least significant octet first, like the event mask; each set bit n enables subevent n + 1
  // in send_le_event.
  le_event_mask_ = 0;
  for (size_t i = 0; i < 8; i++) {
    le_event_mask_ |= static_cast<uint64_t>(cmd.p[i]) << (8 * i);
  }
  complete_status(cmd, kSuccess);
}

void Controller::cmd_le_read_buffer_size(const Command& cmd) {
  std::vector<uint8_t> p = {kSuccess};
  put16(p, kAclBufferSize);
  // Status, ACL data length (2) and a one-octet buffer count: the three return octets of the
  // table.
  p.push_back(kAclBuffers);
  complete(cmd, p);
}

void Controller::cmd_le_read_local_features(const Command& cmd) {
  // Encryption, data length extension, privacy (octet 0); the 2M PHY (octet 1). No extended
  // advertising: hosts scan and connect with the legacy commands.
  constexpr uint8_t kOctet0 = 0x01 | 0x20 | 0x40;
  constexpr uint8_t kOctet1 = 0x01;
  complete(cmd, {kSuccess, kOctet0, kOctet1, 0, 0, 0, 0, 0, 0});
}

void Controller::cmd_le_set_random_address(const Command& cmd) {
  // Scanning and initiating both use the own address, so it may not change under them.
  if (scan_.enabled || initiate_) {
    refuse(cmd, kErrCommandDisallowed);
    return;
  }
  std::array<uint8_t, 6> address;
  // The length check has made p exactly six octets.
  std::copy(cmd.p.begin(), cmd.p.end(), address.begin());
  random_address_ = address;
  complete_status(cmd, kSuccess);
}

void Controller::cmd_le_set_scan_parameters(const Command& cmd) {
  if (scan_.enabled) {
    refuse(cmd, kErrCommandDisallowed);
    return;
  }
  const uint8_t type = cmd.p[0];
  const uint16_t interval = le16(&cmd.p[1]);
  const uint16_t window = le16(&cmd.p[3]);
  const uint8_t own = cmd.p[5];
  const uint8_t policy = cmd.p[6];
  // Interval and window lie in 0x0004 to 0x4000 and the window is not longer than the interval;
  // own address type and filter policy are 0 to 3.
  if (type > 1 || interval < 0x0004 || interval > 0x4000 || window < 0x0004 || window > interval ||
      own > 3 || policy > 3) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  scan_.type = type;
  scan_.interval = interval;
  scan_.window = window;
  scan_.own_type = own;
  scan_.policy = policy;
  complete_status(cmd, kSuccess);
}

void Controller::cmd_le_set_scan_enable(const Command& cmd) {
  const uint8_t enable = cmd.p[0];
  const uint8_t duplicates = cmd.p[1];
  if (enable > 1 || duplicates > 1) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  // A random own address type needs a random address before scanning can start.
  if (enable == 1 && (scan_.own_type & 1) != 0 && !random_address_) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  // Turning scanning on from off empties both maps, so every advertiser is reported afresh. Enable
  // while already on keeps them.
  if (enable == 1 && !scan_.enabled) {
    scan_.seen.clear();
    scan_.last.clear();
  }
  scan_.enabled = enable == 1;
  scan_.filter_duplicates = duplicates == 1;
  scanning_ = scan_.enabled;
  complete_status(cmd, kSuccess);
}

// Parameter layout: scan interval 0, window 2, policy 4, peer type 5, peer address 6 to 11, own
// type 12, interval min 13, max 15, latency 17, timeout 19; the last four octets are not read. The
// Connection Complete follows from initiate_tick on a later poll.
void Controller::cmd_le_create_connection(const Command& cmd) {
  if (initiate_) {
    refuse(cmd, kErrCommandDisallowed);
    return;
  }
  const uint16_t scan_interval = le16(&cmd.p[0]);
  const uint16_t scan_window = le16(&cmd.p[2]);
  const uint8_t policy = cmd.p[4];
  Initiate want;
  want.policy = policy;
  want.peer.type = cmd.p[5];
  std::copy(&cmd.p[6], &cmd.p[12], want.peer.bytes.begin());
  want.own_type = cmd.p[12];
  const uint16_t min = le16(&cmd.p[13]);
  const uint16_t max = le16(&cmd.p[15]);
  const uint16_t latency = le16(&cmd.p[17]);
  const uint16_t timeout = le16(&cmd.p[19]);
  if (scan_interval < 0x0004 || scan_interval > 0x4000 || scan_window < 0x0004 ||
      scan_window > scan_interval || policy > 1 || want.peer.type > 3 || want.own_type > 3 ||
      !sim_ble::valid_connection_parameters(min, max, latency, timeout) ||
      ((want.own_type & 1) != 0 && !random_address_)) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  // Identity addresses (types 2 and 3) are the public and random addresses here: nothing is
  // resolved by this controller.
  want.peer.type &= 1;
  // Only a named peer can be checked against open connections; with the accept list any device is
  // wanted.
  if (policy == 0) {
    for (const auto& [handle, c] : connections_) {
      if (c->peer == want.peer && !c->gone) {
        refuse(cmd, kErrConnectionAlreadyExists);
        return;
      }
    }
  }
  // The connection uses the minimum of the requested interval range.
  want.parameters = {min, latency, timeout};
  initiate_ = want;
  initiating_ = true;
  status(cmd, kSuccess);
}

// Command Complete first, then the Connection Complete that ends the attempt. 17 or 29 zeros after
// the status make the 18 or 30 octets of the legacy or enhanced event.
void Controller::cmd_le_create_connection_cancel(const Command& cmd) {
  if (!initiate_) {
    refuse(cmd, kErrCommandDisallowed);
    return;
  }
  initiate_.reset();
  initiating_ = false;
  complete_status(cmd, kSuccess);
  // The connection attempt ends with "Unknown Connection Identifier".
  std::vector<uint8_t> p = {kErrUnknownConnection};
  const bool enhanced = (le_event_mask_ & kLeEnhancedConnectionBit) != 0;
  p.insert(p.end(), enhanced ? 29 : 17, 0);
  send_le_event(enhanced ? kLeEnhancedConnectionComplete : kLeConnectionComplete, p);
}

void Controller::cmd_le_read_accept_list_size(const Command& cmd) {
  complete(cmd, {kSuccess, kAcceptListSize});
}

void Controller::cmd_le_clear_accept_list(const Command& cmd) {
  // The list cannot change while a scan or initiation that filters by it is running.
  if ((scan_.enabled && (scan_.policy & 1) != 0) || (initiate_ && initiate_->policy == 1)) {
    refuse(cmd, kErrCommandDisallowed);
    return;
  }
  accept_list_.clear();
  complete_status(cmd, kSuccess);
}

void Controller::cmd_le_add_to_accept_list(const Command& cmd) {
  sim_ble::Address a;
  a.type = cmd.p[0];
  std::copy(&cmd.p[1], &cmd.p[7], a.bytes.begin());
  // Only public (0), random (1) and anonymous entries are taken.
  if (a.type > 1 && a.type != kAddressAnonymous) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  if ((scan_.enabled && (scan_.policy & 1) != 0) || (initiate_ && initiate_->policy == 1)) {
    refuse(cmd, kErrCommandDisallowed);
    return;
  }
  // An entry already present is not added twice and takes no room; only a new one meets the
  // capacity limit.
  if (std::find(accept_list_.begin(), accept_list_.end(), a) == accept_list_.end()) {
    if (accept_list_.size() >= kAcceptListSize) {
      refuse(cmd, kErrMemoryCapacityExceeded);
      return;
    }
    accept_list_.push_back(a);
  }
  complete_status(cmd, kSuccess);
}

void Controller::cmd_le_remove_from_accept_list(const Command& cmd) {
  sim_ble::Address a;
  a.type = cmd.p[0];
  std::copy(&cmd.p[1], &cmd.p[7], a.bytes.begin());
  if ((scan_.enabled && (scan_.policy & 1) != 0) || (initiate_ && initiate_->policy == 1)) {
    refuse(cmd, kErrCommandDisallowed);
    return;
  }
  // Removing an entry that is not there is still a success; the type is not checked.
  accept_list_.erase(std::remove(accept_list_.begin(), accept_list_.end(), a), accept_list_.end());
  complete_status(cmd, kSuccess);
}

// Answered on the spot: the Command Status, then Connection Update Complete with the minimum
// interval as the new one, without asking the air.
void Controller::cmd_le_connection_update(const Command& cmd) {
  const uint16_t handle = le16(&cmd.p[0]) & 0x0FFF;
  Connection* c = connection(handle);
  if (c == nullptr) {
    refuse(cmd, kErrUnknownConnection);
    return;
  }
  const uint16_t min = le16(&cmd.p[2]);
  const uint16_t max = le16(&cmd.p[4]);
  const uint16_t latency = le16(&cmd.p[6]);
  const uint16_t timeout = le16(&cmd.p[8]);
  if (!sim_ble::valid_connection_parameters(min, max, latency, timeout)) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  status(cmd, kSuccess);
  // The central's link layer decides: the new parameters take effect at the next instant.
  c->parameters = {min, latency, timeout};
  std::vector<uint8_t> p = {kSuccess};
  put16(p, handle);
  put16(p, min);
  put16(p, latency);
  put16(p, timeout);
  send_le_event(kLeConnectionUpdateComplete, p);
}

void Controller::cmd_le_read_remote_features(const Command& cmd) {
  const uint16_t handle = le16(&cmd.p[0]) & 0x0FFF;
  if (connection(handle) == nullptr) {
    refuse(cmd, kErrUnknownConnection);
    return;
  }
  status(cmd, kSuccess);
  std::vector<uint8_t> p = {kSuccess};
  put16(p, handle);
  // The features come from the central's defaults in sim_ble, not from an exchange with the peer.
  const std::array<uint8_t, 8> features = peer_features();
  p.insert(p.end(), features.begin(), features.end());
  send_le_event(kLeReadRemoteFeaturesComplete, p);
}

void Controller::cmd_le_encrypt(const Command& cmd) {
  // HCI carries the key and the data least significant octet first; e takes them the other way.
  const sim_ble::Key128 key = sim_ble::reversed_from<16>(&cmd.p[0]);
  const sim_ble::Key128 plaintext = sim_ble::reversed_from<16>(&cmd.p[16]);
  // The key is the first 16 octets and the plaintext the next 16. The result is reversed back so
  // the host gets it least significant octet first.
  const sim_ble::Key128 encrypted = sim_ble::reversed(sim_ble::ble_e(key, plaintext));
  std::vector<uint8_t> p = {kSuccess};
  p.insert(p.end(), encrypted.begin(), encrypted.end());
  complete(cmd, p);
}

void Controller::cmd_le_rand(const Command& cmd) {
  std::array<uint8_t, 8> random{};
  // Eight octets from sim_ble's random source.
  sim_ble::ble_random(random);
  std::vector<uint8_t> p = {kSuccess};
  p.insert(p.end(), random.begin(), random.end());
  complete(cmd, p);
}

void Controller::cmd_le_enable_encryption(const Command& cmd) {
  const uint16_t handle = le16(&cmd.p[0]) & 0x0FFF;
  Connection* c = connection(handle);
  if (c == nullptr || c->gone) {
    refuse(cmd, kErrUnknownConnection);
    return;
  }
  std::array<uint8_t, 8> rand;
  // Rand (8 octets) and the long term key (16) are passed in the order they arrived; only EDIV is
  // read as a number.
  std::copy(&cmd.p[2], &cmd.p[10], rand.begin());
  const uint16_t ediv = le16(&cmd.p[10]);
  std::array<uint8_t, 16> ltk;
  std::copy(&cmd.p[12], &cmd.p[28], ltk.begin());
  status(cmd, kSuccess);
  // The outcome comes back from the air: Encryption Change (or Key Refresh), or the link ends.
  sim_ble::air_start_encryption(c->id, rand, ediv, ltk);
}

void Controller::cmd_le_read_supported_states(const Command& cmd) {
  // Scanning, initiating and the central role, alone and together.
  complete(cmd, {kSuccess, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0});
}

// Answered with Command Complete carrying the handle even when refused. It builds its own refusal
// because refuse would zero the handle octets.
void Controller::cmd_le_set_data_length(const Command& cmd) {
  const uint16_t handle = le16(&cmd.p[0]) & 0x0FFF;
  const uint16_t octets = le16(&cmd.p[2]);
  const uint16_t time = le16(&cmd.p[4]);
  std::vector<uint8_t> p = {kSuccess};
  put16(p, handle);
  Connection* c = connection(handle);
  if (c == nullptr) {
    p[0] = kErrUnknownConnection;
    COUNT(refused_commands);
    complete(cmd, p);
    return;
  }
  if (!sim_ble::valid_data_length(octets, time)) {
    p[0] = kErrInvalidParameters;
    COUNT(refused_commands);
    complete(cmd, p);
    return;
  }
  complete(cmd, p);
  // The peer receives up to 251 octets: the smaller of the two is what we send.
  const uint16_t tx = std::min(octets, sim_ble::kLinkMaxOctets);
  // Asking for the length already in use answers success and sends no Data Length Change.
  if (tx == c->tx_octets) {
    return;  // nothing changes, no event
  }
  c->tx_octets = tx;
  c->tx_time = time_of(tx);
  std::vector<uint8_t> e;
  put16(e, handle);
  put16(e, c->tx_octets);
  put16(e, c->tx_time);
  put16(e, c->rx_octets);
  put16(e, c->rx_time);
  send_le_event(kLeDataLengthChange, e);
}

void Controller::cmd_le_read_default_data_length(const Command& cmd) {
  std::vector<uint8_t> p = {kSuccess};
  put16(p, default_tx_octets_);
  put16(p, default_tx_time_);
  complete(cmd, p);
}

// Stored and read back by Read Default Data Length; a new Connection still starts at the link
// minimum.
void Controller::cmd_le_write_default_data_length(const Command& cmd) {
  const uint16_t octets = le16(&cmd.p[0]);
  const uint16_t time = le16(&cmd.p[2]);
  if (!sim_ble::valid_data_length(octets, time)) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  default_tx_octets_ = octets;
  default_tx_time_ = time;
  complete_status(cmd, kSuccess);
}

void Controller::cmd_le_read_max_data_length(const Command& cmd) {
  std::vector<uint8_t> p = {kSuccess};
  // Same maximum in both directions: transmit octets and time, then receive octets and time.
  put16(p, sim_ble::kLinkMaxOctets);
  put16(p, sim_ble::kLinkMaxTime);
  put16(p, sim_ble::kLinkMaxOctets);
  put16(p, sim_ble::kLinkMaxTime);
  complete(cmd, p);
}

void Controller::cmd_le_read_phy(const Command& cmd) {
  const uint16_t handle = le16(&cmd.p[0]) & 0x0FFF;
  Connection* c = connection(handle);
  if (c == nullptr) {
    refuse(cmd, kErrUnknownConnection);
    return;
  }
  std::vector<uint8_t> p = {kSuccess};
  put16(p, handle);
  p.push_back(c->tx_phy);
  p.push_back(c->rx_phy);
  complete(cmd, p);
}

void Controller::cmd_le_set_default_phy(const Command& cmd) {
  constexpr uint8_t kPhyMask = 0x07;
  // All PHYs (0 to 3) and both masks (bits 0 to 2) are only checked; nothing is stored.
  if (cmd.p[0] > 3 || (cmd.p[1] & ~kPhyMask) != 0 || (cmd.p[2] & ~kPhyMask) != 0) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  complete_status(cmd, kSuccess);
}

void Controller::cmd_le_set_phy(const Command& cmd) {
  const uint16_t handle = le16(&cmd.p[0]) & 0x0FFF;
  Connection* c = connection(handle);
  if (c == nullptr) {
    refuse(cmd, kErrUnknownConnection);
    return;
  }
  const uint8_t all = cmd.p[2];
  const uint8_t tx = cmd.p[3];
  const uint8_t rx = cmd.p[4];
  // Unless its "no preference" bit is set in all, each direction must name at least one PHY.
  if (all > 3 || tx > 7 || rx > 7 || ((all & 1) == 0 && tx == 0) || ((all & 2) == 0 && rx == 0)) {
    refuse(cmd, kErrInvalidParameters);
    return;
  }
  status(cmd, kSuccess);
  // Both link layers do 2M: it is taken where asked for, 1M otherwise.
  auto choose = [](bool any, uint8_t wanted) -> uint8_t {
    return any || (wanted & kPhy2M) != 0 ? kPhy2M : kPhy1M;
  };
  c->tx_phy = choose((all & 1) != 0, tx);
  c->rx_phy = choose((all & 2) != 0, rx);
  std::vector<uint8_t> p = {kSuccess};
  put16(p, handle);
  p.push_back(c->tx_phy);
  p.push_back(c->rx_phy);
  // The update completes at once, without asking the air.
  send_le_event(kLePhyUpdateComplete, p);
}

}  // namespace sim_hci
