/// The network processor's network API: bringing a network interface of the network processor
/// into and out of service. Booting the Wi-Fi client interface boots the network processor. Calls
/// block the calling thread; none is for interrupt context.
#pragma once

#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The network interfaces.
typedef enum {
  SL_NET_WIFI_CLIENT_INTERFACE = (1 << 3),
  SL_NET_WIFI_AP_INTERFACE = (1 << 4),
} sl_net_interface_t;

/// Events of the network layer.
typedef uint32_t sl_net_event_t;

/// Receives the network layer's asynchronous events; runs on the SDK's event thread.
typedef sl_status_t (*sl_net_event_handler_t)(sl_net_event_t event,
                                              sl_status_t status,
                                              void* data,
                                              uint32_t data_length);

/// Initialises `interface`. For the Wi-Fi client interface `configuration` is a
/// `const sl_wifi_device_configuration_t*` and the network processor boots with it (see
/// sl_wifi_init for the failures). `network_context` is the interface's context (may be null);
/// `event_handler` may be null. Returns SL_STATUS_NOT_SUPPORTED for another interface.
sl_status_t sl_net_init(sl_net_interface_t interface,
                        const void* configuration,
                        void* network_context,
                        sl_net_event_handler_t event_handler);
/// Takes `interface` out of service; for the Wi-Fi client this shuts the network processor down.
/// Returns SL_STATUS_NOT_INITIALIZED when it is not initialised.
sl_status_t sl_net_deinit(sl_net_interface_t interface);

#ifdef __cplusplus
}
#endif
