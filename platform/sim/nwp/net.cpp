// The network API of the simulated network processor: the Wi-Fi client interface's boot.
#include "sl_net.h"
#include "sl_wifi.h"

// Supplied by the firmware's network layer, when it has one.
extern "C" sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface,
                                               const void* configuration,
                                               void* context,
                                               sl_net_event_handler_t event_handler)
    __attribute__((weak));
extern "C" sl_status_t sl_net_wifi_client_deinit(sl_net_interface_t interface)
    __attribute__((weak));

extern "C" sl_status_t sl_net_init(sl_net_interface_t interface,
                                   const void* configuration,
                                   void* network_context,
                                   sl_net_event_handler_t event_handler) {
  (void)network_context;
  (void)event_handler;
  if (interface != SL_NET_WIFI_CLIENT_INTERFACE) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  // The interface's network layer boots the network processor; a build without one boots it
  // directly.
  if (sl_net_wifi_client_init != nullptr) {
    return sl_net_wifi_client_init(interface, configuration, network_context, event_handler);
  }
  return sl_wifi_init(
      static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr, nullptr);
}

extern "C" sl_status_t sl_net_deinit(sl_net_interface_t interface) {
  if (interface != SL_NET_WIFI_CLIENT_INTERFACE) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  if (sl_net_wifi_client_deinit != nullptr) {
    return sl_net_wifi_client_deinit(interface);
  }
  return sl_wifi_deinit();
}
