/*
 * Answers the stack's General Diagnostics queries from one shared instance. Boot count, boot
 * reason and operational hours come from the configuration manager, and the first two are
 * range-checked before they are narrowed. Fault lists and thread metrics are reported empty, and
 * uptime is reported as not provided. Network interfaces are built under the TCP/IP core lock as a
 * heap-allocated linked list, which the caller hands back to ReleaseNetworkInterfaces.
 */
#include "matter_glue/platform/vyx/DiagnosticDataProviderImpl.h"

#include <stdio.h>
#include <string.h>

#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/platform/ConfigurationManager.h"

namespace chip {
namespace DeviceLayer {

// A function-local static, built on first use and shared with GetDiagnosticDataProvider.
DiagnosticDataProviderImpl& DiagnosticDataProviderImpl::GetDefaultInstance() {
  static DiagnosticDataProviderImpl instance;
  return instance;
}

DiagnosticDataProvider& GetDiagnosticDataProvider() {
  return DiagnosticDataProviderImpl::GetDefaultInstance();
}

CHIP_ERROR DiagnosticDataProviderImpl::GetThreadMetrics(ThreadMetrics** list) {
  *list = nullptr;
  return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseThreadMetrics(ThreadMetrics* list) {
  while (list != nullptr) {
    ThreadMetrics* next = list->Next;
    Platform::Delete(list);
    list = next;
  }
}

CHIP_ERROR DiagnosticDataProviderImpl::GetRebootCount(uint16_t& count) {
  uint32_t stored = 0;
  ReturnErrorOnFailure(ConfigurationMgr().GetRebootCount(stored));
  // The stored count is 32-bit but the attribute is 16-bit, so 70000 is rejected rather than
  // truncated to 4464.
  VerifyOrReturnError(stored <= UINT16_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
  count = static_cast<uint16_t>(stored);
  return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetUpTime(uint64_t&) {
  return CHIP_ERROR_UPTIME_NOT_PROVIDED;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetTotalOperationalHours(uint32_t& hours) {
  return ConfigurationMgr().GetTotalOperationalHours(hours);
}

CHIP_ERROR DiagnosticDataProviderImpl::GetBootReason(BootReasonType& reason) {
  uint32_t stored = 0;
  ReturnErrorOnFailure(ConfigurationMgr().GetBootReason(stored));
  // Boot reasons above 255, such as a stored 300, are rejected before the cast to the enum.
  VerifyOrReturnError(stored <= UINT8_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
  reason = static_cast<BootReasonType>(stored);
  return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetActiveHardwareFaults(FaultList<kMaxFaults>& faults) {
  faults.count = 0;
  return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetActiveRadioFaults(FaultList<kMaxFaults>& faults) {
  faults.count = 0;
  return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetActiveNetworkFaults(FaultList<kMaxFaults>& faults) {
  faults.count = 0;
  return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetNetworkInterfaces(NetworkInterface** list) {
  *list = nullptr;
  NetworkInterface* head = nullptr;
  NetworkInterface** tail = &head;
  CHIP_ERROR result = CHIP_NO_ERROR;
  // The core lock stops the TCP/IP thread from changing the netif list while it is walked. It is
  // released on both the success path and the out-of-memory path, before anything is freed.
  LOCK_TCPIP_CORE();
  struct netif* nif = nullptr;
  NETIF_FOREACH(nif) {
    auto* entry = Platform::New<NetworkInterface>();
    if (entry == nullptr) {
      result = CHIP_ERROR_NO_MEMORY;
      break;
    }
    // The name is the two-letter lwIP name plus the interface number: 's', 't' and 1 give st1.
    // snprintf cuts it to the field's size.
    snprintf(entry->Name,
             sizeof(entry->Name),
             "%c%c%u",
             nif->name[0],
             nif->name[1],
             static_cast<unsigned>(nif->num));
    entry->isOperational = true;
    entry->offPremiseServicesReachableIPv4Null = true;
    entry->offPremiseServicesReachableIPv6Null = true;
    // If the hardware address is missing or longer than the field, no MAC is copied and the
    // failure is only logged.
    if (nif->hwaddr_len > 0 && nif->hwaddr_len <= kMaxHardwareAddrSize) {
      memcpy(entry->MacAddress, nif->hwaddr, nif->hwaddr_len);
      entry->MacAddressLength = nif->hwaddr_len;
    } else {
      ChipLogError(DeviceLayer, "Failed to get network hardware address");
    }
    // The station interface is the only one: Wi-Fi.
    entry->type = InterfaceTypeEnum::kWiFi;
    // Copies at most kMaxIPv6AddrCount addresses as 16 raw bytes each, and skips slots whose state
    // is not valid, such as tentative or empty ones.
    for (size_t i = 0; i < LWIP_IPV6_NUM_ADDRESSES && entry->Ipv6AddressCount < kMaxIPv6AddrCount;
         i++) {
      if (ip6_addr_isvalid(netif_ip6_addr_state(nif, i))) {
        memcpy(
            entry->Ipv6AddressesBuffer[entry->Ipv6AddressCount], netif_ip6_addr(nif, i)->addr, 16);
        entry->Ipv6AddressCount++;
      }
    }
    *tail = entry;
    // The tail pointer appends each entry in netif order without walking the list again.
    tail = &entry->Next;
  }
  UNLOCK_TCPIP_CORE();
  // When an allocation fails, the partial list is freed and *list stays null, so the caller never
  // gets a half-built list.
  if (result != CHIP_NO_ERROR) {
    ReleaseNetworkInterfaces(head);
    return result;
  }
  *list = head;
  return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseNetworkInterfaces(NetworkInterface* list) {
  while (list != nullptr) {
    NetworkInterface* next = list->Next;
    Platform::Delete(list);
    list = next;
  }
}

}  // namespace DeviceLayer
}  // namespace chip
