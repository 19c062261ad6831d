/// The network processor's network API: bringing a network interface of the network processor
/// into and out of service. Booting the Wi-Fi client interface boots the network processor. Calls
/// block the calling thread; none is for interrupt context.
#pragma once

#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi.h"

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

// ---- Profiles, credentials and the interface's bring-up. ----

typedef enum {
  SL_NET_PROFILE_ID_0 = 0,
  SL_NET_PROFILE_ID_1 = 1,
  SL_NET_PROFILE_COUNT = 2,
} sl_net_profile_id_t;

typedef uint32_t sl_net_credential_id_t;
/// The credential the Wi-Fi client profile refers to by default.
#define SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID 1U
/// The number of credentials the SDK keeps (identifiers 0 to 7).
#define SL_NET_CREDENTIAL_COUNT 8U

typedef enum {
  SL_NET_INVALID_CREDENTIAL_TYPE = 0,
  SL_NET_WIFI_PSK = 1,
  SL_NET_WIFI_PMK = 2,
  SL_NET_WIFI_WEP = 3,
} sl_net_credential_type_t;

/// The station's addressing (the firmware's own stack does it; kept zero).
typedef struct {
  uint32_t mode;
  uint32_t type;
} sl_net_ip_configuration_t;

typedef struct {
  sl_wifi_client_configuration_t config;
  sl_net_ip_configuration_t ip;
} sl_net_wifi_client_profile_t;

/// Any profile is passed as this; the Wi-Fi client's is sl_net_wifi_client_profile_t.
typedef sl_net_wifi_client_profile_t sl_net_profile_t;

/// Stores `profile` (copied) as `profile_id` of `interface`. Returns SL_STATUS_NULL_POINTER,
/// SL_STATUS_INVALID_PARAMETER for an unknown profile, SL_STATUS_NOT_SUPPORTED for another
/// interface than the Wi-Fi client.
sl_status_t sl_net_set_profile(sl_net_interface_t interface,
                               sl_net_profile_id_t profile_id,
                               const sl_net_profile_t* profile);
/// Copies the stored profile. Returns SL_STATUS_INVALID_STATE when none is stored.
sl_status_t sl_net_get_profile(sl_net_interface_t interface,
                               sl_net_profile_id_t profile_id,
                               sl_net_profile_t* profile);
/// Stores a credential of `length` bytes (at most 64). Returns SL_STATUS_INVALID_PARAMETER for
/// an unknown identifier or type or a credential that does not fit.
sl_status_t sl_net_set_credential(sl_net_credential_id_t id,
                                  sl_net_credential_type_t type,
                                  const void* credential,
                                  uint32_t length);

/// Brings `interface` up with the stored profile `profile_id`; for the Wi-Fi client this runs
/// sl_net_wifi_client_up (supplied by the firmware) on the calling thread.
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
/// Takes `interface` down: sl_net_wifi_client_down (supplied by the firmware).
sl_status_t sl_net_down(sl_net_interface_t interface);

// Supplied by the firmware: the network layer of each interface.
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface,
                                    const void* configuration,
                                    void* context,
                                    sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_client_deinit(sl_net_interface_t interface);
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface,
                                const void* configuration,
                                void* context,
                                sl_net_event_handler_t event_handler);
sl_status_t sl_net_wifi_ap_deinit(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);

#ifdef __cplusplus
}
#endif
