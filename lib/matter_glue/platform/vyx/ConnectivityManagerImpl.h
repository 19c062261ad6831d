/// This firmware's connectivity manager. The Wi-Fi station is run by the Wi-Fi service for the
/// host controller; this manager follows its link state (the record "wifi") and turns every
/// change into the stack's connectivity events, so that the stack re-advertises and reopens its
/// transports. It also owns the pool of 64 UDP end points on lwIP.
#pragma once

#include <atomic>

#include "matter/platform/CHIPDeviceEvent.h"
#include "matter/platform/ConnectivityManager.h"
#include "qoro/core/pubsub.h"

namespace chip {
namespace DeviceLayer {

class ConnectivityManagerImpl final : public ConnectivityManager {
 public:
  /// Waits for the TCP/IP stack (record "network") and subscribes to the Wi-Fi state.
  CHIP_ERROR _Init();
  /// Logs the event at detail level; nothing else.
  void _OnPlatformEvent(const ChipDeviceEvent* event);
  bool _IsWiFiStationConnected() const { return mIsConnected.load(); }
  /// Stops following the Wi-Fi state (a stack that did not start hears nothing more).
  void Shutdown();

  /// The hub's callback (on the Wi-Fi service's thread): posts, under the stack lock, the
  /// Wi-Fi, Internet and IPv6-address connectivity events and a DNS-SD restart.
  static void WifiEvent(const void* message, void* context);

  static ConnectivityManagerImpl sInstance;

 private:
  std::atomic<bool> mIsConnected{false};
  QoroPubSub* mWifiPubSub = nullptr;
  QoroPubSubSubscription* mPubSubSub = nullptr;
};

}  // namespace DeviceLayer
}  // namespace chip
