// The network API's bring-up and take-down of an interface: they run the firmware's network
// layer of that interface on the calling thread.
#include "sl_net.h"

extern "C" sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
  if (interface != SL_NET_WIFI_CLIENT_INTERFACE) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  return sl_net_wifi_client_up(interface, profile_id);
}

extern "C" sl_status_t sl_net_down(sl_net_interface_t interface) {
  if (interface != SL_NET_WIFI_CLIENT_INTERFACE) {
    return SL_STATUS_NOT_SUPPORTED;
  }
  return sl_net_wifi_client_down(interface);
}
