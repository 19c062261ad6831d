/// The Wi-Fi network interface of lwIP ("WL") and the station's data path. Received frames are
/// split by EtherType: IPv6 goes to the co-processor's own stack, everything else to the host on
/// intercom channel 2; the host's frames from channel 2 go to the radio as they are.
///
/// Threads: the interface changes run in lwIP's TCP/IP thread, posted and awaited by "WifiSrv";
/// received frames arrive on the SDK's receive thread, host frames on "IntercomRxSrv".
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "services/wifi/wifi_backend_i.h"
#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// How long the bring-up waits for a valid link-local address.
#define WIFI_NET_IP6_ADDR_TIMEOUT_MS 5000

/// Adds the interface with the station's `mac`, synchronously in the TCP/IP thread. Once per
/// run. Misuse (crash): called twice, null arguments.
void wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac);

/// Brings the interface up and waits for its link-local IPv6 address to become valid (at most
/// WIFI_NET_IP6_ADDR_TIMEOUT_MS). Returns false on time-out. On "WifiSrv" only.
bool wifi_net_tcpip_netif_up(Wifi* wifi);

/// Takes the interface down. On "WifiSrv" only.
void wifi_net_tcpip_netif_down(void);

/// Channel-2 receive callback: one host frame to the radio.
void wifi_net_intercom_rx_callback(const void* data, size_t size, void* context);

#ifdef __cplusplus
}
#endif
