/// The device's diagnostics for the General Diagnostics cluster, as the Matter SDK names it
/// (DiagnosticDataProvider, GetDiagnosticDataProvider()). Every query defaults to "not supported"
/// (CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE); the platform overrides what it knows. On the Matter
/// thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"

namespace chip {
namespace DeviceLayer {

/// General Diagnostics' BootReasonEnum.
enum class BootReasonType : uint8_t {
  kUnspecified = 0,
  kPowerOnReboot = 1,
  kBrownOutReset = 2,
  kSoftwareWatchdogReset = 3,
  kHardwareWatchdogReset = 4,
  kSoftwareUpdateCompleted = 5,
  kSoftwareReset = 6,
};

/// General Diagnostics' InterfaceTypeEnum.
enum class InterfaceTypeEnum : uint8_t {
  kUnspecified = 0,
  kWiFi = 1,
  kEthernet = 2,
  kCellular = 3,
  kThread = 4,
};

// These lengths count characters only: the name buffers below add one byte for the terminating
// zero.
constexpr size_t kMaxThreadNameLength = 8;
constexpr size_t kMaxIPv6AddrCount = 8;
constexpr size_t kMaxIPv4AddrCount = 4;
constexpr size_t kMaxHardwareAddrSize = 8;
constexpr size_t kMaxIfNameLength = 12;

// One entry of a singly linked list built by GetThreadMetrics and given back through
// ReleaseThreadMetrics. NameBuf counts only when hasName is true.
struct ThreadMetrics {
  uint64_t id = 0;
  char NameBuf[kMaxThreadNameLength + 1] = {};
  bool hasName = false;
  uint32_t stackFreeCurrent = 0;
  uint32_t stackFreeMinimum = 0;
  uint32_t stackSize = 0;
  ThreadMetrics* Next = nullptr;
};

/// One network interface (General Diagnostics' NetworkInterface).
struct NetworkInterface {
  // Room for kMaxIfNameLength characters and the terminating zero.
  char Name[kMaxIfNameLength + 1] = {};
  bool isOperational = false;
  // Both flags start true, so an interface the platform says nothing about reports null
  // reachability for IPv4 and IPv6.
  bool offPremiseServicesReachableIPv4Null = true;
  bool offPremiseServicesReachableIPv6Null = true;
  // Only the first MacAddressLength bytes are valid, at most kMaxHardwareAddrSize; for example 6
  // for a 48-bit MAC or 8 for an EUI-64.
  uint8_t MacAddress[kMaxHardwareAddrSize] = {};
  size_t MacAddressLength = 0;
  InterfaceTypeEnum type = InterfaceTypeEnum::kUnspecified;
  // Each row holds one 16-byte IPv6 address; the first Ipv6AddressCount rows are filled, at most
  // kMaxIPv6AddrCount.
  uint8_t Ipv6AddressesBuffer[kMaxIPv6AddrCount][16] = {};
  size_t Ipv6AddressCount = 0;
  size_t Ipv4AddressCount = 0;
  // Links the list built by GetNetworkInterfaces; the whole list goes back through
  // ReleaseNetworkInterfaces.
  NetworkInterface* Next = nullptr;
};

// Callers must treat CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE as "value not available" rather than as a
// failure, because it is what every method returns unless the platform's subclass overrides it.
class DiagnosticDataProvider {
 public:
  virtual ~DiagnosticDataProvider() = default;

  // A platform that overrides GetCurrentHeapHighWatermark and ResetWatermarks is expected to
  // return true here as well, so callers know the watermark values mean something.
  virtual bool SupportsWatermarks() { return false; }
  virtual CHIP_ERROR GetCurrentHeapFree(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetCurrentHeapUsed(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR ResetWatermarks() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  // `list` must not be null, since it is written before returning; the out-pointer is set to null
  // so a caller that walks or releases it sees an empty list.
  virtual CHIP_ERROR GetThreadMetrics(ThreadMetrics** list) {
    *list = nullptr;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  // Does nothing, since the default list is empty; an override that allocates entries in
  // GetThreadMetrics must free them here.
  virtual void ReleaseThreadMetrics(ThreadMetrics*) {}

  virtual CHIP_ERROR GetRebootCount(uint16_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetUpTime(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetTotalOperationalHours(uint32_t&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR GetBootReason(BootReasonType&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

  /// Fault lists: up to kMaxFaults entries each.
  static constexpr size_t kMaxFaults = 8;
  // Only the first `count` of the N entries are valid; `count` stays at or below N.
  template <size_t N>
  struct FaultList {
    uint8_t entries[N] = {};
    size_t count = 0;
  };
  // Each fault list holds at most kMaxFaults (8) fault codes.
  virtual CHIP_ERROR GetActiveHardwareFaults(FaultList<kMaxFaults>&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR GetActiveRadioFaults(FaultList<kMaxFaults>&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR GetActiveNetworkFaults(FaultList<kMaxFaults>&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }

  // Same contract as GetThreadMetrics: `list` must be non-null and gets null when nothing is
  // reported.
  virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface** list) {
    *list = nullptr;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  // Like ReleaseThreadMetrics, a no-op here; it frees what an overriding GetNetworkInterfaces
  // allocated.
  virtual void ReleaseNetworkInterfaces(NetworkInterface*) {}

  // Wi-Fi network diagnostics (not served by this device's data model).
  virtual CHIP_ERROR GetWiFiBssId(MutableByteSpan&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetWiFiSecurityType(uint8_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetWiFiVersion(uint8_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetWiFiChannelNumber(uint16_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetWiFiRssi(int8_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetWiFiBeaconLostCount(uint32_t&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR GetWiFiBeaconRxCount(uint32_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetWiFiPacketMulticastRxCount(uint32_t&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR GetWiFiPacketMulticastTxCount(uint32_t&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR GetWiFiPacketUnicastRxCount(uint32_t&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR GetWiFiPacketUnicastTxCount(uint32_t&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR GetWiFiCurrentMaxRate(uint64_t&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  virtual CHIP_ERROR GetWiFiOverrunCount(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  // Clears the Wi-Fi counters above; unsupported unless the platform keeps them.
  virtual CHIP_ERROR ResetWiFiNetworkDiagnosticsCounts() {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
  // Ethernet network diagnostics.
  virtual CHIP_ERROR GetEthPHYRate(uint8_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetEthFullDuplex(bool&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetEthCarrierDetect(bool&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetEthTimeSinceReset(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetEthPacketRxCount(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetEthPacketTxCount(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetEthTxErrCount(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetEthCollisionCount(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  virtual CHIP_ERROR GetEthOverrunCount(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
  // Clears the Ethernet counters above; unsupported unless the platform keeps them.
  virtual CHIP_ERROR ResetEthNetworkDiagnosticsCounts() {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
  }
};

/// The platform's provider.
DiagnosticDataProvider& GetDiagnosticDataProvider();

}  // namespace DeviceLayer
}  // namespace chip
