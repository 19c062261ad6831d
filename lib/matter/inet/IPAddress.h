/// IP addresses and interfaces of the stack's network layer, as the Matter SDK names them
/// (chip::Inet). This firmware speaks IPv6 only. Value types, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace chip {
namespace Inet {

enum class IPAddressType : uint8_t { kUnknown = 0, kIPv4 = 1, kIPv6 = 2, kAny = 3 };

class IPAddress {
 public:
  static constexpr size_t kMaxStringLength = 48;

  /// Network byte order, 16 bytes.
  uint8_t Addr[16] = {};

  static const IPAddress Any;

  static IPAddress FromBytes(const uint8_t (&bytes)[16]) {
    IPAddress address;
    memcpy(address.Addr, bytes, 16);
    return address;
  }
  bool IsIPv6() const { return true; }
  bool IsMulticast() const { return Addr[0] == 0xFF; }
  bool IsIPv6LinkLocal() const { return Addr[0] == 0xFE && (Addr[1] & 0xC0) == 0x80; }
  bool IsAny() const {
    for (uint8_t byte : Addr) {
      if (byte != 0) {
        return false;
      }
    }
    return true;
  }
  IPAddressType Type() const { return IsAny() ? IPAddressType::kAny : IPAddressType::kIPv6; }
  bool operator==(const IPAddress& other) const { return memcmp(Addr, other.Addr, 16) == 0; }
  bool operator!=(const IPAddress& other) const { return !(*this == other); }

  /// The address in RFC 5952 text form into `buf` (at least kMaxStringLength bytes for any
  /// address); returns buf.
  char* ToString(char* buf, size_t buf_size) const;
  /// Parses an IPv6 text form ("::", "fe80::1", a full form); false for anything else.
  static bool FromString(const char* text, IPAddress& out);
};

/// A network interface: the TCP/IP stack's interface object, or none.
class InterfaceId {
 public:
  constexpr InterfaceId() = default;
  explicit constexpr InterfaceId(void* platform_interface)
      : mPlatformInterface(platform_interface) {}
  static constexpr InterfaceId Null() { return InterfaceId(); }
  bool IsPresent() const { return mPlatformInterface != nullptr; }
  void* GetPlatformInterface() const { return mPlatformInterface; }
  bool operator==(const InterfaceId& other) const {
    return mPlatformInterface == other.mPlatformInterface;
  }

 private:
  void* mPlatformInterface = nullptr;
};

/// Where a datagram came from and went to.
struct IPPacketInfo {
  IPAddress SrcAddress;
  IPAddress DestAddress;
  InterfaceId Interface;
  uint16_t SrcPort = 0;
  uint16_t DestPort = 0;
  void Clear() { *this = IPPacketInfo(); }
};

}  // namespace Inet
}  // namespace chip
