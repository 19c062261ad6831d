/*
 * Tracks the Wi-Fi link state published by the Wi-Fi service and turns each change into
 * device-layer events. _Init opens the network record and subscribes WifiEvent to the Wi-Fi
 * record, with this object as context. Each callback stores the connected flag and then posts four
 * events under the stack lock. The ConnectivityManager entry points at the end forward to the
 * underscore-prefixed methods on the single static instance.
 */
#include "matter_glue/platform/vyx/ConnectivityManagerImpl.h"

#include "matter/core/Logging.h"
#include "matter/inet/UDPEndPointImplLwIP.h"
#include "matter/platform/PlatformManager.h"
#include "qoro/core/record.h"
#include "services/network/network.h"
#include "services/wifi/wifi_backend.h"

namespace chip {
namespace DeviceLayer {

ConnectivityManagerImpl ConnectivityManagerImpl::sInstance;

ConnectivityManager& ConnectivityMgr() { return ConnectivityManagerImpl::sInstance; }
ConnectivityManagerImpl& ConnectivityMgrImpl() { return ConnectivityManagerImpl::sInstance; }

namespace {

Inet::EndPointManagerImplPool<Inet::UDPEndPointImplLwIP, 64> sUDPEndPointManager;

// Copies the body so the caller's event stays unchanged, then stamps the type before posting.
void Post(uint16_t type, const ChipDeviceEvent& body) {
  ChipDeviceEvent event = body;
  event.Type = type;
  // A full queue is logged by the post; the Wi-Fi service has no use for the failure.
  (void)PlatformMgr().PostEvent(&event);
}

}  // namespace

Inet::EndPointManager<Inet::UDPEndPoint>* UDPEndPointManager() { return &sUDPEndPointManager; }

CHIP_ERROR ConnectivityManagerImpl::_Init() {
  void* network = qoro_record_open(NETWORK_RECORD);
  network_init_current_thread(network);
  mIsConnected.store(false);
  // Both guards make a repeated _Init reuse the open record and the existing subscription instead
  // of subscribing twice.
  if (mWifiPubSub == nullptr) {
    mWifiPubSub = static_cast<QoroPubSub*>(qoro_record_open(WIFI_RECORD));
  }
  if (mPubSubSub == nullptr) {
    mPubSubSub = qoro_pubsub_subscribe(mWifiPubSub, WifiEvent, this);
  }
  return CHIP_NO_ERROR;
}

void ConnectivityManagerImpl::Shutdown() {
  if (mWifiPubSub != nullptr && mPubSubSub != nullptr) {
    qoro_pubsub_unsubscribe(mWifiPubSub, mPubSubSub);
    // The record stays open, so a later _Init only resubscribes.
    mPubSubSub = nullptr;
  }
}

void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
  ChipLogDetail(DeviceLayer, "Platform event of type %hu", event->Type);
}

void ConnectivityManagerImpl::WifiEvent(const void* message, void* context) {
  auto* self = static_cast<ConnectivityManagerImpl*>(context);
  // The message is read as a single byte holding the backend state.
  const uint8_t state = *static_cast<const uint8_t*>(message);
  ChipLogDetail(DeviceLayer, "ConnectivityManagerImpl::WifiEvent(%d)", state);

  StackLock lock;
  // Reconnecting is treated like a lost link.
  const bool connected = state == WifiBackendStateConnected;
  self->mIsConnected.store(connected);

  // Each event is zeroed before reuse so that fields set for the previous union member do not
  // carry into the next post.
  ChipDeviceEvent event = {};
  event.WiFiConnectivityChange.Result = connected ? kConnectivity_Established : kConnectivity_Lost;
  Post(DeviceEventType::kWiFiConnectivityChange, event);

  event = {};
  // IPv4 is reported as unchanged; only IPv6 follows the link.
  event.InternetConnectivityChange.IPv4 = kConnectivity_NoChange;
  event.InternetConnectivityChange.IPv6 =
      connected ? kConnectivity_Established : kConnectivity_Lost;
  Post(DeviceEventType::kInternetConnectivityChange, event);

  event = {};
  event.InterfaceIpAddressChanged.Type =
      connected ? InterfaceIpChangeType::kIpV6_Assigned : InterfaceIpChangeType::kIpV6_Lost;
  Post(DeviceEventType::kInterfaceIpAddressChanged, event);

  event = {};
  // Sent with an empty payload; the event type alone asks for DNS-SD advertising to restart.
  Post(DeviceEventType::kDnssdRestartNeeded, event);
}

}  // namespace DeviceLayer
}  // namespace chip

// The device layer's interface, forwarded to this implementation.
namespace chip {
namespace DeviceLayer {

// The downcast holds because the only ConnectivityManager object is sInstance, which is a
// ConnectivityManagerImpl.
ConnectivityManagerImpl* ConnectivityManager::Impl() {
  return static_cast<ConnectivityManagerImpl*>(this);
}
CHIP_ERROR ConnectivityManager::Init() { return Impl()->_Init(); }
void ConnectivityManager::OnPlatformEvent(const ChipDeviceEvent* event) {
  Impl()->_OnPlatformEvent(event);
}
bool ConnectivityManager::IsWiFiStationConnected() { return Impl()->_IsWiFiStationConnected(); }

}  // namespace DeviceLayer
}  // namespace chip
