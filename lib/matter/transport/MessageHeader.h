/// The Matter message layer's headers, as the Matter SDK names them.
///
/// Message header (cleartext, authenticated): message flags (version in bits 4..7, 0 here;
/// source node id present, bit 2; destination size DSIZ in bits 0..1: none, 64-bit node id,
/// 16-bit group id), session id (16 bits), security flags (privacy 0x80, control message 0x40,
/// message extensions 0x20, session type in bits 0..1: unicast 0, group 1), message counter
/// (32 bits), optional source node id, optional destination node id or group id, optional
/// message extensions (16-bit length and bytes, skipped). All little-endian.
///
/// Protocol (payload) header (encrypted in secure sessions): exchange flags (initiator 0x01,
/// acknowledgement 0x02, reliability 0x04, secured extensions 0x08, vendor id present 0x10),
/// opcode, exchange id (16 bits), optional protocol vendor id, protocol id, optional acknowledged
/// message counter, optional secured extensions (skipped).
///
/// Decoders take network input: they never read past `size`, refuse unknown versions
/// (CHIP_ERROR_VERSION_MISMATCH), the reserved destination size and session types
/// (CHIP_ERROR_INVALID_ARGUMENT) and anything cut short (CHIP_ERROR_INVALID_MESSAGE_LENGTH).
/// Encoders return CHIP_ERROR_BUFFER_TOO_SMALL when the header does not fit. Value types.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/BitFlags.h"
#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Optional.h"
#include "matter/core/Span.h"

namespace chip {

namespace Protocols {
/// A protocol: vendor id (0 for the Matter standard protocols) and protocol number.
class Id {
 public:
  constexpr Id() = default;
  constexpr Id(uint16_t vendor_id, uint16_t protocol_id)
      : mVendorId(vendor_id), mProtocolId(protocol_id) {}
  constexpr uint16_t GetVendorId() const { return mVendorId; }
  constexpr uint16_t GetProtocolId() const { return mProtocolId; }
  constexpr bool operator==(const Id& other) const {
    return mVendorId == other.mVendorId && mProtocolId == other.mProtocolId;
  }

 private:
  uint16_t mVendorId = 0;
  uint16_t mProtocolId = 0;
};
constexpr uint16_t kStandardVendorId = 0;
namespace SecureChannel {
constexpr Id Id(kStandardVendorId, 0x0000);
}
namespace InteractionModel {
constexpr Id Id(kStandardVendorId, 0x0001);
}
}  // namespace Protocols

namespace Header {

enum class SessionType : uint8_t {
  kUnicastSession = 0,
  kGroupSession = 1,
};

enum class MsgFlagValues : uint8_t {
  kDestinationNodeIdPresent = 0x01,
  kDestinationGroupIdPresent = 0x02,
  kSourceNodeIdPresent = 0x04,
};

enum class SecFlagValues : uint8_t {
  kPrivacyFlag = 0x80,
  kControlMsgFlag = 0x40,
  kMsgExtensionFlag = 0x20,
};

enum class ExFlagValues : uint8_t {
  kExchangeFlag_Initiator = 0x01,
  kExchangeFlag_AckMsg = 0x02,
  kExchangeFlag_NeedsAck = 0x04,
  kExchangeFlag_SecuredExtension = 0x08,
  kExchangeFlag_VendorIdPresent = 0x10,
};

using SecFlags = BitFlags<SecFlagValues>;
using ExFlags = BitFlags<ExFlagValues>;

}  // namespace Header

/// Length of the message integrity check of secured messages.
constexpr size_t kMaxTagLen = 16;

class MessageAuthenticationCode {
 public:
  const uint8_t* GetTag() const { return mTag; }
  uint8_t* GetTag() { return mTag; }

 private:
  uint8_t mTag[kMaxTagLen] = {};
};

class PacketHeader {
 public:
  /// Flags, session id and security flags: what precedes the privacy-protected part.
  static constexpr size_t kFixedPrefixLength = 4;
  static constexpr uint8_t kMsgHeaderVersion = 0;

  uint32_t GetMessageCounter() const { return mMessageCounter; }
  const Optional<NodeId>& GetSourceNodeId() const { return mSourceNodeId; }
  const Optional<NodeId>& GetDestinationNodeId() const { return mDestinationNodeId; }
  const Optional<GroupId>& GetDestinationGroupId() const { return mDestinationGroupId; }
  uint16_t GetSessionId() const { return mSessionId; }
  Header::SessionType GetSessionType() const { return mSessionType; }
  Header::SecFlags GetSecurityFlags() const { return mSecFlags; }
  /// The security flags byte as it is on the wire (with the session type).
  uint8_t GetSecurityFlagsByte() const {
    return static_cast<uint8_t>(mSecFlags.Raw() | static_cast<uint8_t>(mSessionType));
  }
  bool HasPrivacyFlag() const { return mSecFlags.Has(Header::SecFlagValues::kPrivacyFlag); }
  bool IsSecureSessionControlMsg() const {
    return mSecFlags.Has(Header::SecFlagValues::kControlMsgFlag);
  }
  bool IsGroupSession() const { return mSessionType == Header::SessionType::kGroupSession; }
  bool IsUnicastSession() const { return mSessionType == Header::SessionType::kUnicastSession; }
  /// An unsecured message: unicast session 0.
  bool IsEncrypted() const { return !(mSessionId == 0 && IsUnicastSession()); }

  PacketHeader& SetMessageCounter(uint32_t counter) {
    mMessageCounter = counter;
    return *this;
  }
  PacketHeader& SetSourceNodeId(NodeId id) {
    mSourceNodeId.SetValue(id);
    return *this;
  }
  PacketHeader& ClearSourceNodeId() {
    mSourceNodeId.ClearValue();
    return *this;
  }
  /// Setting one destination clears the other.
  PacketHeader& SetDestinationNodeId(NodeId id) {
    mDestinationNodeId.SetValue(id);
    mDestinationGroupId.ClearValue();
    return *this;
  }
  PacketHeader& SetDestinationGroupId(GroupId id) {
    mDestinationGroupId.SetValue(id);
    mDestinationNodeId.ClearValue();
    return *this;
  }
  PacketHeader& ClearDestination() {
    mDestinationNodeId.ClearValue();
    mDestinationGroupId.ClearValue();
    return *this;
  }
  PacketHeader& SetSessionId(uint16_t id) {
    mSessionId = id;
    return *this;
  }
  PacketHeader& SetSessionType(Header::SessionType type) {
    mSessionType = type;
    return *this;
  }
  PacketHeader& SetFlags(Header::SecFlagValues flag, bool on = true) {
    mSecFlags.Set(flag, on);
    return *this;
  }

  /// Length of the encoded header.
  size_t EncodeSizeBytes() const;
  /// Length of the privacy-protected part (counter, source and destination ids).
  size_t PrivacyHeaderLength() const;
  CHIP_ERROR Encode(uint8_t* data, size_t size, uint16_t* encode_size) const;
  /// Decodes the header at the start of `data`; `decode_size` receives its length (message
  /// extensions included).
  CHIP_ERROR Decode(const uint8_t* data, size_t size, uint16_t* decode_size);
  /// Length of the privacy-protected part announced by the first four bytes of a message.
  static CHIP_ERROR PrivacyHeaderLengthOf(const uint8_t* data, size_t size, size_t& length);

 private:
  uint32_t mMessageCounter = 0;
  Optional<NodeId> mSourceNodeId;
  Optional<NodeId> mDestinationNodeId;
  Optional<GroupId> mDestinationGroupId;
  uint16_t mSessionId = 0;
  Header::SessionType mSessionType = Header::SessionType::kUnicastSession;
  Header::SecFlags mSecFlags;
};

class PayloadHeader {
 public:
  uint8_t GetMessageType() const { return mMessageType; }
  uint16_t GetExchangeID() const { return mExchangeID; }
  Protocols::Id GetProtocolID() const { return mProtocolID; }
  const Optional<uint32_t>& GetAckMessageCounter() const { return mAckMessageCounter; }
  Header::ExFlags GetExchangeFlags() const { return mExchangeFlags; }
  bool IsInitiator() const {
    return mExchangeFlags.Has(Header::ExFlagValues::kExchangeFlag_Initiator);
  }
  bool IsAckMsg() const { return mExchangeFlags.Has(Header::ExFlagValues::kExchangeFlag_AckMsg); }
  bool NeedsAck() const { return mExchangeFlags.Has(Header::ExFlagValues::kExchangeFlag_NeedsAck); }

  PayloadHeader& SetMessageType(Protocols::Id protocol, uint8_t type) {
    mProtocolID = protocol;
    mMessageType = type;
    return *this;
  }
  PayloadHeader& SetExchangeID(uint16_t id) {
    mExchangeID = id;
    return *this;
  }
  PayloadHeader& SetInitiator(bool on) {
    mExchangeFlags.Set(Header::ExFlagValues::kExchangeFlag_Initiator, on);
    return *this;
  }
  PayloadHeader& SetNeedsAck(bool on) {
    mExchangeFlags.Set(Header::ExFlagValues::kExchangeFlag_NeedsAck, on);
    return *this;
  }
  PayloadHeader& SetAckMessageCounter(uint32_t counter) {
    mAckMessageCounter.SetValue(counter);
    mExchangeFlags.Set(Header::ExFlagValues::kExchangeFlag_AckMsg);
    return *this;
  }

  size_t EncodeSizeBytes() const;
  CHIP_ERROR Encode(uint8_t* data, size_t size, uint16_t* encode_size) const;
  CHIP_ERROR Decode(const uint8_t* data, size_t size, uint16_t* decode_size);

 private:
  Header::ExFlags mExchangeFlags;
  uint8_t mMessageType = 0;
  uint16_t mExchangeID = 0;
  Protocols::Id mProtocolID;
  Optional<uint32_t> mAckMessageCounter;
};

}  // namespace chip
