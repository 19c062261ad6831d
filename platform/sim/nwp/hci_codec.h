// The Bluetooth HCI UART transport (H4) as a controller speaks it: the packet indicators, the
// decoder of the byte stream a host sends, the events and ACL data packets a controller sends
// back, and the numbers both sides use (opcodes, event codes, error codes). Used by the HCI
// controller of the simulated air (hci_controller.h). Pure code: no threads, no state beyond
// the decoder's; any thread.
//
// Byte order: every multi-octet field of HCI is least significant octet first, as it travels.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <span>
#include <vector>

#include "ble_link.h"

namespace sim_hci {

// H4 packet indicators (the first byte of every packet on the UART).
enum PacketIndicator : uint8_t {
  kPacketCommand = 0x01,
  kPacketAcl = 0x02,
  kPacketSco = 0x03,
  kPacketEvent = 0x04,
  kPacketIso = 0x05,
};

// Opcode = OGF << 10 | OCF.
constexpr uint16_t opcode(uint16_t ogf, uint16_t ocf) {
  return static_cast<uint16_t>(ogf << 10 | ocf);
}

// Commands the controller knows.
enum Opcode : uint16_t {
  kOpDisconnect = opcode(0x01, 0x0006),
  kOpReadRemoteVersion = opcode(0x01, 0x001D),
  kOpSetEventMask = opcode(0x03, 0x0001),
  kOpReset = opcode(0x03, 0x0003),
  kOpSetEventFilter = opcode(0x03, 0x0005),
  kOpSetEventMaskPage2 = opcode(0x03, 0x0063),
  kOpReadLeHostSupported = opcode(0x03, 0x006C),
  kOpWriteLeHostSupported = opcode(0x03, 0x006D),
  kOpReadLocalVersion = opcode(0x04, 0x0001),
  kOpReadLocalCommands = opcode(0x04, 0x0002),
  kOpReadLocalFeatures = opcode(0x04, 0x0003),
  kOpReadBufferSize = opcode(0x04, 0x0005),
  kOpReadBdAddr = opcode(0x04, 0x0009),
  kOpReadRssi = opcode(0x05, 0x0005),
  kOpLeSetEventMask = opcode(0x08, 0x0001),
  kOpLeReadBufferSize = opcode(0x08, 0x0002),
  kOpLeReadLocalFeatures = opcode(0x08, 0x0003),
  kOpLeSetRandomAddress = opcode(0x08, 0x0005),
  kOpLeSetScanParameters = opcode(0x08, 0x000B),
  kOpLeSetScanEnable = opcode(0x08, 0x000C),
  kOpLeCreateConnection = opcode(0x08, 0x000D),
  kOpLeCreateConnectionCancel = opcode(0x08, 0x000E),
  kOpLeReadAcceptListSize = opcode(0x08, 0x000F),
  kOpLeClearAcceptList = opcode(0x08, 0x0010),
  kOpLeAddToAcceptList = opcode(0x08, 0x0011),
  kOpLeRemoveFromAcceptList = opcode(0x08, 0x0012),
  kOpLeConnectionUpdate = opcode(0x08, 0x0013),
  kOpLeReadRemoteFeatures = opcode(0x08, 0x0016),
  kOpLeEncrypt = opcode(0x08, 0x0017),
  kOpLeRand = opcode(0x08, 0x0018),
  kOpLeEnableEncryption = opcode(0x08, 0x0019),
  kOpLeReadSupportedStates = opcode(0x08, 0x001C),
  kOpLeReceiverTest = opcode(0x08, 0x001D),
  kOpLeTransmitterTest = opcode(0x08, 0x001E),
  kOpLeTestEnd = opcode(0x08, 0x001F),
  kOpLeSetDataLength = opcode(0x08, 0x0022),
  kOpLeReadDefaultDataLength = opcode(0x08, 0x0023),
  kOpLeWriteDefaultDataLength = opcode(0x08, 0x0024),
  kOpLeReadMaxDataLength = opcode(0x08, 0x002F),
  kOpLeReadPhy = opcode(0x08, 0x0030),
  kOpLeSetDefaultPhy = opcode(0x08, 0x0031),
  kOpLeSetPhy = opcode(0x08, 0x0032),
};

// Event codes.
enum EventCode : uint8_t {
  kEvtDisconnectionComplete = 0x05,
  kEvtEncryptionChange = 0x08,
  kEvtReadRemoteVersionComplete = 0x0C,
  kEvtCommandComplete = 0x0E,
  kEvtCommandStatus = 0x0F,
  kEvtHardwareError = 0x10,
  kEvtNumberOfCompletedPackets = 0x13,
  kEvtDataBufferOverflow = 0x1A,
  kEvtEncryptionKeyRefreshComplete = 0x30,
  kEvtLeMeta = 0x3E,
};

// LE meta event subevent codes.
enum LeSubevent : uint8_t {
  kLeConnectionComplete = 0x01,
  kLeAdvertisingReport = 0x02,
  kLeConnectionUpdateComplete = 0x03,
  kLeReadRemoteFeaturesComplete = 0x04,
  kLeDataLengthChange = 0x07,
  kLeEnhancedConnectionComplete = 0x0A,
  kLePhyUpdateComplete = 0x0C,
};

// The controller's error codes (status of commands and events).
enum ErrorCode : uint8_t {
  kSuccess = 0x00,
  kErrUnknownCommand = 0x01,
  kErrUnknownConnection = 0x02,
  kErrHardwareFailure = 0x03,
  kErrMemoryCapacityExceeded = 0x07,
  kErrConnectionAlreadyExists = 0x0B,
  kErrCommandDisallowed = 0x0C,
  kErrInvalidParameters = 0x12,
  kErrRemoteUserTerminated = 0x13,
  kErrLocalHostTerminated = 0x16,
  kErrUnsupportedFeature = 0x11,
};

// Advertising report event types (legacy).
enum AdvReportType : uint8_t {
  kReportAdvInd = 0x00,
  kReportAdvDirectInd = 0x01,
  kReportAdvScanInd = 0x02,
  kReportAdvNonconnInd = 0x03,
  kReportScanRsp = 0x04,
};

// Packet boundary flags of ACL data packets (bits 12-13 of the handle field).
enum AclBoundary : uint8_t {
  kAclStartNonFlushable = 0x00,
  kAclContinuation = 0x01,
  kAclStart = 0x02,
};

// Hardware error codes of our own, in Hardware Error events.
inline constexpr uint8_t kHwErrorUnknownPacket = 0x01;

// ---- Reading and writing little-endian fields ----

using sim_ble::le16;
using sim_ble::put16;

// ---- The host's byte stream ----

// One whole packet from the host: its indicator and everything after it (header and payload).
struct Packet {
  uint8_t indicator = 0;
  std::vector<uint8_t> bytes;
};

// Cuts the host's byte stream into packets. A byte that is not a packet indicator where one must
// stand cannot be framed: it is skipped, and reported once for every run of such bytes, so that
// the stream finds its footing again at the next indicator. SCO and ISO packets are framed (by
// their own length fields) and handed on like the others.
class H4Decoder {
 public:
  using PacketSink = std::function<void(Packet packet)>;
  // (the first byte that could not be framed)
  using GarbageSink = std::function<void(uint8_t byte)>;

  H4Decoder(PacketSink on_packet, GarbageSink on_garbage)
      : on_packet_(std::move(on_packet)), on_garbage_(std::move(on_garbage)) {}

  void feed(std::span<const uint8_t> bytes);
  // Forgets a packet begun and not finished (the host went away).
  void reset();
  // Whether a packet has begun and not finished.
  bool partial() const { return !current_.bytes.empty() || current_.indicator != 0; }

 private:
  // Header bytes after the indicator, and where the payload length stands in them.
  static bool header_of(uint8_t indicator, size_t* header, size_t* length_at, size_t* length_size);

  PacketSink on_packet_;
  GarbageSink on_garbage_;
  Packet current_;
  size_t needed_ = 0;  // bytes after the indicator that make the packet whole (0: header pending)
  bool in_garbage_ = false;
};

// ---- What a controller sends ----

// An event packet (with its indicator): the code, its parameter length, the parameters.
std::vector<uint8_t> event(uint8_t code, std::span<const uint8_t> parameters);
// Command Complete for `op`: one command may be sent next, then the return parameters (status
// first).
std::vector<uint8_t> command_complete(uint16_t op, std::span<const uint8_t> return_parameters);
// Command Status for `op`.
std::vector<uint8_t> command_status(uint8_t status, uint16_t op);
// An LE meta event.
std::vector<uint8_t> le_meta(uint8_t subevent, std::span<const uint8_t> parameters);
// Number Of Completed Packets for one handle.
std::vector<uint8_t> completed_packets(uint16_t handle, uint16_t packets);
// An L2CAP frame (basic header, then `payload`) on `handle` as ACL data packets of at most
// `fragment` octets of data each: the first marked as a start, the rest as continuations.
std::vector<std::vector<uint8_t>> acl_packets(uint16_t handle,
                                              uint16_t cid,
                                              std::span<const uint8_t> payload,
                                              size_t fragment);

// ---- ACL data from the host ----

// The parts of one ACL data packet (its bytes after the indicator); false when it is shorter
// than its header or its length field says (the decoder never hands on such a packet).
struct AclHeader {
  uint16_t handle = 0;
  uint8_t boundary = 0;   // AclBoundary
  uint8_t broadcast = 0;  // must be 0 from a host on LE
  std::span<const uint8_t> data;
};
bool parse_acl(std::span<const uint8_t> bytes, AclHeader* out);

// Puts ACL fragments of one connection back together into L2CAP frames.
class L2capAssembler {
 public:
  // The outcome of one fragment.
  enum class Result {
    kPending,      // more fragments must follow
    kComplete,     // frame() holds a whole frame
    kOrphan,       // a continuation without a start: dropped
    kOverlong,     // more data than the frame's length, or beyond kMaxFrame: dropped
    kBadBoundary,  // a boundary flag that a host may not use: dropped
  };
  // The largest L2CAP payload taken (the ATT MTU of every central fits).
  static constexpr size_t kMaxFrame = 1024;

  // A start while a frame is unfinished drops the unfinished one: `interrupted` (when given) says
  // so.
  Result add(uint8_t boundary, std::span<const uint8_t> data, bool* interrupted = nullptr);
  // The last whole frame: channel and payload.
  uint16_t cid() const { return cid_; }
  const std::vector<uint8_t>& payload() const { return payload_; }
  void reset() {
    buffer_.clear();
    active_ = false;
  }

 private:
  std::vector<uint8_t> buffer_;  // of the frame being assembled, its basic header included
  bool active_ = false;
  uint16_t cid_ = 0;
  std::vector<uint8_t> payload_;
};

}  // namespace sim_hci
