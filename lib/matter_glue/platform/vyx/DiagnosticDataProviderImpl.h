/// This firmware's diagnostics for General Diagnostics: boot count, boot reason and operational
/// hours from the configuration manager, the TCP/IP stack's one network interface, empty fault
/// and thread lists. The network diagnostics keep the defaults (not supported).
#pragma once

#include "matter/platform/DiagnosticDataProvider.h"

namespace chip {
namespace DeviceLayer {

class DiagnosticDataProviderImpl final : public DiagnosticDataProvider {
 public:
  static DiagnosticDataProviderImpl& GetDefaultInstance();

  bool SupportsWatermarks() override { return true; }
  CHIP_ERROR GetThreadMetrics(ThreadMetrics** list) override;
  void ReleaseThreadMetrics(ThreadMetrics* list) override;
  /// A boot count above 0xFFFF: CHIP_ERROR_INVALID_INTEGER_VALUE.
  CHIP_ERROR GetRebootCount(uint16_t& count) override;
  /// Not provided by this platform.
  CHIP_ERROR GetUpTime(uint64_t& up_time) override;
  CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override;
  CHIP_ERROR GetBootReason(BootReasonType& reason) override;
  CHIP_ERROR GetActiveHardwareFaults(FaultList<kMaxFaults>& faults) override;
  CHIP_ERROR GetActiveRadioFaults(FaultList<kMaxFaults>& faults) override;
  CHIP_ERROR GetActiveNetworkFaults(FaultList<kMaxFaults>& faults) override;
  CHIP_ERROR GetNetworkInterfaces(NetworkInterface** list) override;
  void ReleaseNetworkInterfaces(NetworkInterface* list) override;
};

}  // namespace DeviceLayer
}  // namespace chip

/// The error of an uptime query this platform does not answer.
#define CHIP_ERROR_UPTIME_NOT_PROVIDED CHIP_CORE_ERROR(0x86)
