// The H4 transport's packets: the decoder of the host's stream, the controller's events and ACL
// data packets, and the reassembly of L2CAP frames.
#include "hci_codec.h"

#include <algorithm>

namespace sim_hci {

namespace {

// Frames H4 traffic for a simulated HCI controller. H4Decoder splits the host's byte stream into
// packets, the builders produce controller events and fragmented ACL packets, and L2capAssembler
// joins ACL fragments back into L2CAP frames. The decoder keeps one partial packet between feed
// calls, so input may be split anywhere. Every event builder goes through event(), which prepends
// the indicator, code and parameter length. In an ISO header only the low 14 bits of the length
// field are the length.
constexpr uint16_t kIsoLengthMask = 0x3FFF;
// The basic L2CAP header is a 16-bit payload length followed by a 16-bit channel id.
constexpr size_t kL2capHeader = 4;

}  // namespace

// For a packet indicator, gives the header size after the indicator and where its length field
// sits and how wide it is. Unknown indicators return false.
bool H4Decoder::header_of(uint8_t indicator,
                          size_t* header,
                          size_t* length_at,
                          size_t* length_size) {
  switch (indicator) {
    case kPacketCommand:  // opcode, parameter length
    case kPacketSco:      // handle, data length
      *header = 3;
      *length_at = 2;
      *length_size = 1;
      return true;
    case kPacketAcl:  // handle and flags, data length
    case kPacketIso:
      *header = 4;
      *length_at = 2;
      *length_size = 2;
      return true;
    case kPacketEvent:  // code, parameter length
      *header = 2;
      *length_at = 1;
      *length_size = 1;
      return true;
    default:
      return false;
  }
}

// Consumes bytes one at a time: an indicator, then the header, then as many bytes as the header's
// length names. Each finished packet goes to on_packet_.
void H4Decoder::feed(std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) {
    if (current_.indicator == 0) {
      size_t header = 0;
      size_t at = 0;
      size_t size = 0;
      if (!header_of(byte, &header, &at, &size)) {
        // Only the first byte of a run of unknown indicators is reported; the run ends at the next
        // valid indicator.
        if (!in_garbage_) {
          in_garbage_ = true;
          on_garbage_(byte);
        }
        continue;
      }
      in_garbage_ = false;
      current_.indicator = byte;
      current_.bytes.clear();
      needed_ = 0;
      continue;
    }
    current_.bytes.push_back(byte);
    size_t header = 0;
    size_t at = 0;
    size_t size = 0;
    header_of(current_.indicator, &header, &at, &size);
    // Once the header is complete the total is known. A zero-length packet has needed_ equal to
    // header, so it is delivered on this same byte.
    if (needed_ == 0 && current_.bytes.size() == header) {
      // For example, ACL bytes 0x01 0x20 0x05 0x00 give length 5 and needed_ 9.
      size_t length = size == 1 ? current_.bytes[at] : le16(&current_.bytes[at]);
      if (current_.indicator == kPacketIso) {
        length &= kIsoLengthMask;
      }
      needed_ = header + length;
    }
    if (needed_ != 0 && current_.bytes.size() == needed_) {
      // current_ is cleared before the callback runs, so the decoder already waits for a new
      // indicator when it returns.
      Packet packet = std::move(current_);
      current_ = Packet{};
      needed_ = 0;
      on_packet_(std::move(packet));
    }
  }
}

// Drops any partial packet and the garbage flag.
void H4Decoder::reset() {
  current_ = Packet{};
  needed_ = 0;
  in_garbage_ = false;
}

// The length byte is the parameter count cast to 8 bits.
std::vector<uint8_t> event(uint8_t code, std::span<const uint8_t> parameters) {
  std::vector<uint8_t> out = {kPacketEvent, code, static_cast<uint8_t>(parameters.size())};
  out.insert(out.end(), parameters.begin(), parameters.end());
  return out;
}

std::vector<uint8_t> command_complete(uint16_t op, std::span<const uint8_t> return_parameters) {
  // The leading 1 is the number of commands the host may send next.
  std::vector<uint8_t> parameters = {1};
  put16(parameters, op);
  parameters.insert(parameters.end(), return_parameters.begin(), return_parameters.end());
  return event(kEvtCommandComplete, parameters);
}

std::vector<uint8_t> command_status(uint8_t status, uint16_t op) {
  // The status comes first, then the command count of 1, then the opcode.
  std::vector<uint8_t> parameters = {status, 1};
  put16(parameters, op);
  return event(kEvtCommandStatus, parameters);
}

std::vector<uint8_t> le_meta(uint8_t subevent, std::span<const uint8_t> parameters) {
  std::vector<uint8_t> all = {subevent};
  all.insert(all.end(), parameters.begin(), parameters.end());
  return event(kEvtLeMeta, all);
}

std::vector<uint8_t> completed_packets(uint16_t handle, uint16_t packets) {
  // Reports one handle with its completed packet count.
  std::vector<uint8_t> parameters = {1};
  put16(parameters, handle);
  put16(parameters, packets);
  return event(kEvtNumberOfCompletedPackets, parameters);
}

// Builds an L2CAP frame from a 4-byte header plus the payload and slices it into ACL packets of at
// most `fragment` bytes. For example, a 10-byte payload with fragment 8 gives 8- and 6-byte
// packets.
std::vector<std::vector<uint8_t>> acl_packets(uint16_t handle,
                                              uint16_t cid,
                                              std::span<const uint8_t> payload,
                                              size_t fragment) {
  std::vector<uint8_t> frame;
  put16(frame, static_cast<uint16_t>(payload.size()));
  put16(frame, cid);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // A fragment of 0 is treated as 1, so the loop always advances.
  fragment = std::max<size_t>(fragment, 1);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; at < frame.size(); at += fragment) {
    const size_t size = std::min(fragment, frame.size() - at);
    const uint8_t boundary = at == 0 ? kAclStart : kAclContinuation;
    std::vector<uint8_t> packet = {kPacketAcl};
    // The handle keeps 12 bits, the boundary flag sits in bits 12–13, and the broadcast bits stay
    // 0.
    put16(packet, static_cast<uint16_t>((handle & 0x0FFF) | boundary << 12));
    put16(packet, static_cast<uint16_t>(size));
    packet.insert(packet.end(),
                  frame.begin() + static_cast<long>(at),
                  frame.begin() + static_cast<long>(at + size));
    packets.push_back(std::move(packet));
  }
  return packets;
}

// `bytes` starts at the handle field, without the indicator. `out->data` points into `bytes`, so
// it lives only as long as `bytes` does.
bool parse_acl(std::span<const uint8_t> bytes, AclHeader* out) {
  if (bytes.size() < 4) {
    return false;
  }
  const uint16_t field = le16(bytes.data());
  const uint16_t length = le16(bytes.data() + 2);
  // The declared length must match the bytes exactly; a short or padded packet is rejected.
  if (bytes.size() != 4u + length) {
    return false;
  }
  out->handle = field & 0x0FFF;
  out->boundary = static_cast<uint8_t>(field >> 12 & 0x3);
  out->broadcast = static_cast<uint8_t>(field >> 14 & 0x3);
  out->data = bytes.subspan(4);
  return true;
}

// Adds one ACL fragment and reports whether a frame is complete, still pending or malformed. On
// kComplete, cid_ and payload_ hold the frame.
L2capAssembler::Result L2capAssembler::add(uint8_t boundary,
                                           std::span<const uint8_t> data,
                                           bool* interrupted) {
  if (interrupted != nullptr) {
    *interrupted = false;
  }
  if (boundary == kAclStart || boundary == kAclStartNonFlushable) {
    // A start fragment abandons an unfinished frame and flags it through `interrupted`.
    if (active_ && interrupted != nullptr) {
      *interrupted = true;
    }
    buffer_.assign(data.begin(), data.end());
    active_ = true;
  } else if (boundary == kAclContinuation) {
    if (!active_) {
      // A continuation with no frame in progress is ignored, and no state changes.
      return Result::kOrphan;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  } else {
    return Result::kBadBoundary;
  }
  // Until the 4-byte header is present, the length is unknown.
  if (buffer_.size() < kL2capHeader) {
    return Result::kPending;
  }
  const size_t length = le16(buffer_.data());
  // A frame over kMaxFrame, or fragments beyond the declared length, discard everything collected
  // so far.
  if (length > kMaxFrame || buffer_.size() > kL2capHeader + length) {
    reset();
    return Result::kOverlong;
  }
  if (buffer_.size() < kL2capHeader + length) {
    return Result::kPending;
  }
  cid_ = le16(buffer_.data() + 2);
  payload_.assign(buffer_.begin() + kL2capHeader, buffer_.end());
  reset();
  return Result::kComplete;
}

}  // namespace sim_hci
