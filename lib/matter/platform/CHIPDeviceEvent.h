/// The events of the stack's platform event loop (ChipDeviceEvent, as the Matter SDK names it):
/// a 16-bit type and a union of per-type bodies, 40 bytes, copied by value through the platform's
/// event queue. Public types (bit 15 set) reach the application's event handlers; internal types
/// are the loop's own (no-op, work function, lambda).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/DataModelTypes.h"
#include "matter/system/LambdaBridge.h"

namespace chip {
namespace DeviceLayer {

namespace DeviceEventType {

enum : uint16_t {
  kRange_Internal = 0x0000,
  kRange_Public = 0x8000,
};

constexpr bool IsPublic(uint16_t type) { return (type & kRange_Public) != 0; }
constexpr bool IsInternal(uint16_t type) { return (type & kRange_Public) == 0; }

/// Events for the application and the stack's own handlers.
enum PublicEventTypes : uint16_t {
  kWiFiConnectivityChange = kRange_Public,  // 0x8000
  kThreadConnectivityChange,                // 0x8001
  kInternetConnectivityChange,              // 0x8002
  kServiceConnectivityChange,               // 0x8003
  kServiceProvisioningChange,               // 0x8004
  kTimeSyncChange,                          // 0x8005
  kCHIPoBLEConnectionEstablished,           // 0x8006
  kCHIPoBLEConnectionClosed,                // 0x8007
  kCloseAllBleConnections,                  // 0x8008
  kWiFiDeviceAvailable,                     // 0x8009
  kOperationalNetworkStarted,               // 0x800A
  kThreadStateChange,                       // 0x800B
  kThreadInterfaceStateChange,              // 0x800C
  kCHIPoBLEAdvertisingChange,               // 0x800D
  kInterfaceIpAddressChanged,               // 0x800E
  kCommissioningComplete,                   // 0x800F
  kFailSafeTimerExpired,                    // 0x8010
  kOperationalNetworkEnabled,               // 0x8011
  kDnssdInitialized,                        // 0x8012
  kDnssdRestartNeeded,                      // 0x8013
  kBindingsChangedViaCluster,               // 0x8014
  kOtaStateChanged,                         // 0x8015
  kServerReady,                             // 0x8016
  kChipMsgSentEvent,                        // 0x8017
  kSecureSessionEstablished,                // 0x8018
  kCommissioningWindowStatusChanged,        // 0x8019
  kFactoryReset,                            // 0x801A
};

/// The loop's own events.
enum InternalEventTypes : uint16_t {
  kEventTypeNotSet = kRange_Internal,  // 0
  kNoOp,                               // 1: wakes the loop
  kCallWorkFunction,                   // 2
  kChipLambdaEvent,                    // 3
};

}  // namespace DeviceEventType

enum ConnectivityChange : int8_t {
  kConnectivity_NoChange = 0,
  kConnectivity_Established = 1,
  kConnectivity_Lost = -1,
};

enum class InterfaceIpChangeType : uint8_t {
  kIpV4_Assigned = 0,
  kIpV4_Lost = 1,
  kIpV6_Assigned = 2,
  kIpV6_Lost = 3,
};

/// The kinds of secure session (kSecureSessionEstablished).
enum class SecureSessionType : uint8_t {
  kPASE = 1,
  kCASE = 2,
};

using AsyncWorkFunct = void (*)(intptr_t arg);

struct alignas(8) ChipDeviceEvent {
  uint16_t Type;

  union {
    struct {
      AsyncWorkFunct WorkFunct;
      intptr_t Arg;
    } CallWorkFunct;
    LambdaBridge LambdaEvent;
    struct {
      ConnectivityChange Result;
    } WiFiConnectivityChange;
    struct {
      ConnectivityChange IPv4;
      ConnectivityChange IPv6;
    } InternetConnectivityChange;
    struct {
      InterfaceIpChangeType Type;
    } InterfaceIpAddressChanged;
    struct {
      NodeId nodeId;
      FabricIndex fabricIndex;
    } CommissioningComplete;
    struct {
      FabricIndex fabricIndex;
      bool addNocCommandHasBeenInvoked;
      bool updateNocCommandHasBeenInvoked;
    } FailSafeTimerExpired;
    struct {
      NodeId PeerNodeId;
      SecureSessionType SessionType;
      chip::FabricIndex FabricIndex;
      bool IsCommissioner;
    } SecureSessionEstablished;
    struct {
      bool IsOpen;
    } CommissioningWindowStatus;
  };

  bool IsPublic() const { return DeviceEventType::IsPublic(Type); }
  bool IsInternal() const { return DeviceEventType::IsInternal(Type); }
};

static_assert(sizeof(ChipDeviceEvent) == 40, "a platform event is 40 bytes in the event queue");

}  // namespace DeviceLayer
}  // namespace chip
