// The network API of the simulated network processor: the Wi-Fi client interface's boot.
#include "sl_net.h"
#include "sl_wifi.h"

extern "C" sl_status_t sl_net_init(sl_net_interface_t interface,
                                   const void* configuration,
                                   void* network_context,
                                   sl_net_event_handler_t event_handler) {
  (void)network_context;
  (void)event_handler;
  if (interface != SL_NET_WIFI_CLIENT_INTERFACE) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  return sl_wifi_init(
      static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr, nullptr);
}

extern "C" sl_status_t sl_net_deinit(sl_net_interface_t interface) {
  if (interface != SL_NET_WIFI_CLIENT_INTERFACE) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  return sl_wifi_deinit();
}
