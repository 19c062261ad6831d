/// The device layer's connectivity manager, as the Matter SDK names it (ConnectivityMgr()): turns
/// the platform's network state into the stack's connectivity events and owns the UDP end points
/// the transports use. The methods forward to the platform's ConnectivityManagerImpl.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/inet/UDPEndPoint.h"
#include "matter/platform/CHIPDeviceEvent.h"

namespace chip {
namespace DeviceLayer {

class ConnectivityManagerImpl;

class ConnectivityManager {
 public:
  /// Called once by the platform manager's start-up.
  CHIP_ERROR Init();
  /// Called by the event loop for every event that is not the loop's own.
  void OnPlatformEvent(const ChipDeviceEvent* event);
  /// True while the Wi-Fi station is connected.
  bool IsWiFiStationConnected();

 protected:
  ConnectivityManager() = default;
  ~ConnectivityManager() = default;

 private:
  ConnectivityManagerImpl* Impl();
};

ConnectivityManager& ConnectivityMgr();
ConnectivityManagerImpl& ConnectivityMgrImpl();

/// The pool of UDP end points the transports take theirs from.
Inet::EndPointManager<Inet::UDPEndPoint>* UDPEndPointManager();

}  // namespace DeviceLayer
}  // namespace chip
