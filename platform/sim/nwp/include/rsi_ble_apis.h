/// The network processor's Bluetooth LE API: the GAP (local device, advertising, connections and
/// their tuning), the GATT server (the attribute database, values, notifications, indications,
/// write responses) and the security manager (pairing, long-term keys, the resolving list).
///
/// Calls block the calling thread until the network processor answers and return RSI_SUCCESS or
/// a failure status (rsi_bt_common_apis.h, sl_status.h); none is for interrupt context. A call
/// before the network processor is booted returns SL_STATUS_NOT_INITIALIZED, a call in a
/// configuration without BLE SL_STATUS_NOT_SUPPORTED. Calls about a connection name the peer by
/// the address its connection event reported (RSI_ERROR_BT_UNKNOWN_CONNECTION otherwise).
///
/// Events arrive through the callbacks registered with the rsi_ble_*_register_callbacks calls,
/// on the SDK's event thread, one at a time, in the order they happened. The event record is valid
/// during the call only. Callbacks must not block: they copy what they need and return.
/// Registering replaces every callback of that group; a null callback drops its events.
#pragma once

#include <stdint.h>

#include "rsi_bt_common_apis.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Longest attribute value.
#define RSI_DEV_ATT_LEN 240
/// Longest advertising data.
#define RSI_BLE_MAX_ADV_DATA 31

// ---- UUIDs ----

/// A 128-bit UUID as the SDK keeps it: the UUID's bytes B0..B15 (B0 most significant) as
/// numbers: data1 = B0..B3, data2 = B4..B5, data3 = B6..B7, then data4 holds the 16-bit numbers
/// B8..B9 and B10..B11 and the 32-bit number B12..B15, each least significant byte first.
typedef struct {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} uuid128_t;

typedef struct {
  uint8_t size;  ///< 2, 4 or 16
  uint8_t reserved[3];
  union {
    uuid128_t val128;
    uint32_t val32;
    uint16_t val16;
  } val;
} uuid_t;

// ---- GAP: local device and advertising ----

/// rsi_ble_req_adv_t.adv_type
#define UNDIR_CONN 0x80
#define DIR_CONN 0x81
#define UNDIR_SCAN 0x82
#define UNDIR_NON_CONN 0x83
#define DIR_CONN_LOW_DUTY_CYCLE 0x84
/// rsi_ble_req_adv_t.own_addr_type and address types of peers
#define LE_PUBLIC_ADDRESS 0x00
#define LE_RANDOM_ADDRESS 0x01
#define LE_RESOLVABLE_PUBLIC_ADDRESS 0x02
#define LE_RESOLVABLE_RANDOM_ADDRESS 0x03

/// Advertising parameters (rsi_ble_start_advertising_with_values).
typedef struct {
  uint8_t status;  ///< 1: start
  uint8_t adv_type;
  uint8_t filter_type;  ///< 0: anyone may scan and connect
  uint8_t direct_addr_type;
  uint8_t direct_addr[RSI_DEV_ADDR_LEN];  ///< the peer of directed advertising
  uint16_t adv_int_min;                   ///< units of 0.625 ms, 0x20..0x4000
  uint16_t adv_int_max;
  /// LE_PUBLIC_ADDRESS, LE_RANDOM_ADDRESS (the random address set with
  /// rsi_ble_set_random_address_with_value), or LE_RESOLVABLE_*: a resolvable private address
  /// made from the local IRK of the peer's resolving-list entry (directed advertising) while
  /// address resolution is on; the public or random address otherwise.
  uint8_t own_addr_type;
  uint8_t adv_channel_map;  ///< bit per channel 37, 38, 39; 0 is taken as all three
} rsi_ble_req_adv_t;

/// Sets the random address (six bytes, least significant first; a static random address has the
/// two top bits of its last byte set, but any value is taken).
int32_t rsi_ble_set_random_address_with_value(uint8_t* random_addr);
/// Sets the advertising data: `data_len` bytes of AD structures, at most RSI_BLE_MAX_ADV_DATA.
/// While advertising, the next advertisements carry it.
int32_t rsi_ble_set_advertise_data(uint8_t* data, uint16_t data_len);
/// Starts advertising with the parameters of `rsi_ble_adv` (an rsi_ble_req_adv_t). Returns
/// RSI_ERROR_BT_COMMAND_DISALLOWED while advertising or connected, RSI_ERROR_BT_INVALID_PARAMETERS
/// for parameters out of range. Directed advertising carries no advertising data; only the
/// directed peer may connect. The network processor stops advertising when a peer connects.
int32_t rsi_ble_start_advertising_with_values(void* rsi_ble_adv);
/// Stops advertising (success also when it was not advertising).
int32_t rsi_ble_stop_advertising(void);

// ---- GAP: connections ----

/// Ends the connection with the peer (reason 0x13, remote user terminated).
int32_t rsi_ble_disconnect(int8_t* remote_dev_address);
/// Asks the peer for new connection parameters: interval in 1.25 ms units (6..3200, min <= max),
/// latency in intervals (0..499), supervision time-out in 10 ms units (10..3200, longer than
/// (1 + latency) * max interval * 2). The outcome arrives as a connection update event.
int32_t rsi_ble_conn_params_update(uint8_t* remote_dev_address,
                                   uint16_t min_int,
                                   uint16_t max_int,
                                   uint16_t latency,
                                   uint16_t timeout);
/// Sets the largest packet the controller sends on the connection: 27..251 octets, 328..17040 µs.
/// The outcome arrives as a data length event.
int32_t rsi_ble_set_data_len(uint8_t* remote_dev_address, uint16_t tx_octets, uint16_t tx_time);
/// Asks for the PHYs of the connection: bit masks, 1 for 1M, 2 for 2M, 4 for Coded. Returns
/// RSI_ERROR_BT_COMMAND_DISALLOWED while a PHY update is under way. The outcome (the PHYs in use,
/// 1M where the peer lacks 2M) arrives as a PHY update event.
int32_t rsi_ble_setphy(int8_t* remote_dev_address,
                       uint8_t tx_phy,
                       uint8_t rx_phy,
                       uint16_t coded_phy);
/// Starts the ATT MTU exchange with the peer, offering `mtu_size` (23..240). The agreed MTU
/// arrives as an MTU event. Once per connection (RSI_ERROR_BT_COMMAND_DISALLOWED after).
int32_t rsi_ble_mtu_exchange_event(uint8_t* dev_addr, uint8_t mtu_size);

// ---- GATT server ----

/// The attribute's value is the application's: writes of the peer to it are reported with a
/// write event and the peer's write response waits for rsi_ble_gatt_write_response. Writes to a
/// client characteristic configuration descriptor (0x2902) are always answered by the network
/// processor itself (and reported).
#define RSI_BLE_ATT_CONFIG_APP_RESPONSE 0x10

/// GATT characteristic properties.
#define RSI_BLE_ATT_PROPERTY_READ 0x02
#define RSI_BLE_ATT_PROPERTY_WRITE_NO_RESPONSE 0x04
#define RSI_BLE_ATT_PROPERTY_WRITE 0x08
#define RSI_BLE_ATT_PROPERTY_NOTIFY 0x10
#define RSI_BLE_ATT_PROPERTY_INDICATE 0x20

typedef struct {
  void* serv_handler;     ///< the service of the attribute
  uint16_t start_handle;  ///< handle of its primary service declaration
} rsi_ble_resp_add_serv_t;

/// An attribute to add (rsi_ble_add_attribute).
typedef struct {
  void* serv_handler;  ///< from rsi_ble_add_service
  uint16_t handle;     ///< the next free handle of the service
  uint16_t reserved;
  uuid_t att_uuid;  ///< the attribute's type
  /// Characteristic properties of a value attribute; for declarations and descriptors the
  /// access they allow (read 0x02, write 0x08).
  uint8_t property;
  /// The initial value. For a characteristic declaration (type 0x2803) it is a char_serv_data_t
  /// (6 bytes with a 16-bit UUID, 20 with a 128-bit one).
  uint8_t data[RSI_DEV_ATT_LEN];
  /// Length of `data`. The value holds at most this many bytes later on; an attribute added
  /// with length 0 holds up to RSI_DEV_ATT_LEN.
  uint16_t data_len;
  uint8_t config_bitmap;  ///< RSI_BLE_ATT_CONFIG_*
} rsi_ble_req_add_att_t;

/// The value of a characteristic declaration as rsi_ble_add_attribute takes it.
typedef struct {
  uint8_t char_property;
  uint8_t reserved;
  uint16_t char_handle;  ///< the value's handle
  union {
    uint16_t val16;
    uuid128_t val128;
  } char_uuid;
} char_serv_data_t;

typedef struct {
  uint16_t handle;
  uint16_t data_len;
  uint8_t data[RSI_DEV_ATT_LEN];
} rsi_ble_resp_local_att_value_t;

/// Adds a primary service with `service_uuid` after every attribute so far; its attributes follow
/// at the next handles. The network processor's own GAP and GATT services take handles 1 to 9.
/// Returns RSI_ERROR_BLE_ATT_NO_RESOURCES when the database is full.
int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* p_resp_serv);
/// Adds one attribute to the service: `handle` must be the next free handle right after that
/// service's attributes (RSI_ERROR_BLE_ATT_INVALID_HANDLE otherwise).
int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* p_attribute);
/// Sets an attribute's value without telling the peer. RSI_ERROR_BLE_ATT_INVALID_HANDLE for an
/// unknown handle, RSI_ERROR_BLE_ATT_INVALID_LENGTH beyond what the attribute holds.
int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* p_data);
/// Reads an attribute's value as the peer would read it (a characteristic declaration as its
/// properties, value handle and UUID). RSI_ERROR_BLE_ATT_INVALID_HANDLE for an unknown handle.
int32_t rsi_ble_get_local_att_value(uint16_t handle,
                                    rsi_ble_resp_local_att_value_t* p_resp_local_att_val);
/// Sends a notification of the value attribute `handle` (at most MTU - 3 bytes, else
/// RSI_ERROR_BLE_ATT_INVALID_LENGTH) and keeps it as the attribute's value. In buffer mode 1
/// (rsi_ble_set_wo_resp_notify_buf_info) each notification takes a buffer until it has left;
/// without a free one the call returns RSI_ERROR_BT_CONTROLLER_BUSY, and a more-data event says
/// when one is free again.
int32_t rsi_ble_notify_value(uint8_t* dev_addr,
                             uint16_t handle,
                             uint16_t data_len,
                             uint8_t* p_data);
/// Sends an indication (at most MTU - 3 bytes) and keeps it as the attribute's value; the peer's
/// confirmation arrives as an indication confirmation event. One at a time:
/// RSI_ERROR_BT_COMMAND_DISALLOWED while one waits for its confirmation.
int32_t rsi_ble_indicate_value(uint8_t* dev_addr,
                               uint16_t handle,
                               uint16_t data_len,
                               uint8_t* p_data);
/// Confirms the indication the peer sent us (RSI_ERROR_BT_COMMAND_DISALLOWED when none waits).
int32_t rsi_ble_indicate_confirm(uint8_t* dev_addr);
/// Answers the peer's write that waits for the application (RSI_BLE_ATT_CONFIG_APP_RESPONSE):
/// `type` 0 a write response, 1 an execute write response. RSI_ERROR_BT_COMMAND_DISALLOWED when
/// no write waits.
int32_t rsi_ble_gatt_write_response(uint8_t* dev_addr, uint8_t type);
/// Buffer use of notifications: `buf_mode` 0 without limit, 1 at most `buf_cnt` (1..10) in flight.
int32_t rsi_ble_set_wo_resp_notify_buf_info(uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_cnt);

// ---- Security manager ----

/// I/O capabilities (rsi_ble_smp_pair_response).
#define RSI_BLE_SMP_IO_DISPLAY_ONLY 0x00
#define RSI_BLE_SMP_IO_DISPLAY_YES_NO 0x01
#define RSI_BLE_SMP_IO_KEYBOARD_ONLY 0x02
#define RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT 0x03
#define RSI_BLE_SMP_IO_KEYBOARD_DISPLAY 0x04

/// Answers the peer's pairing request (the pairing response event) with our I/O capability and
/// whether we ask for protection against a man in the middle. The network processor then runs
/// the pairing on its own: LE Secure Connections when the peer offers them, legacy pairing
/// otherwise; bonding when both sides ask for it. RSI_ERROR_BT_COMMAND_DISALLOWED when no pairing
/// request waits.
int32_t rsi_ble_smp_pair_response(uint8_t* remote_dev_address,
                                  uint8_t io_capability,
                                  uint8_t mitm_req);
/// Answers the peer's key request (the LTK request event): `reply_type` bit 0 set gives `ltk`
/// (16 bytes; bit 7 says it comes from LE Secure Connections), 0 refuses (the peer hears "key
/// missing"). RSI_ERROR_BT_COMMAND_DISALLOWED when no key request waits.
int32_t rsi_ble_ltk_req_reply(uint8_t* remote_dev_address, uint8_t reply_type, const uint8_t* ltk);
/// Sets the device's own identity resolving key (16 bytes): given to peers at bonding, and the
/// key of its resolvable private addresses.
int32_t rsi_ble_set_local_irk_value(uint8_t* l_irk);
/// rsi_ble_resolvlist process types
#define RSI_BLE_ADD_TO_RESOLVE_LIST 1
#define RSI_BLE_REMOVE_FROM_RESOLVE_LIST 2
#define RSI_BLE_CLEAR_RESOLVE_LIST 3
/// Adds the peer (its identity address and IRK, and the local IRK used towards it) to the
/// resolving list (replacing an entry of the same peer), removes it, or clears the list.
/// RSI_ERROR_BT_INVALID_PARAMETERS when the list is full, the peer to remove is not in it or the
/// process type is unknown. A change counts from the next advertising and connection on.
int32_t rsi_ble_resolvlist(uint8_t process_type,
                           uint8_t remote_dev_addr_type,
                           uint8_t* remote_dev_address,
                           uint8_t* peer_irk,
                           uint8_t* local_irk);
/// Stores the number of entries the resolving list can hold in `resp`.
int32_t rsi_ble_get_resolving_list_size(uint8_t* resp);
/// Turns address resolution on or off; `tout` is the life of a resolvable private address in
/// seconds (1..3600).
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t tout);
/// rsi_ble_set_privacy_mode
#define RSI_BLE_NETWORK_PRIVACY_MODE 0
#define RSI_BLE_DEVICE_PRIVACY_MODE 1
/// Sets the privacy mode towards a peer of the resolving list: in network privacy a peer with an
/// IRK is accepted only with a resolvable private address, in device privacy with its identity
/// address too. RSI_ERROR_BT_INVALID_PARAMETERS when the peer is not in the list.
int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type,
                                 uint8_t* remote_dev_address,
                                 uint8_t privacy_mode);

// ---- Event records ----

typedef struct {
  uint8_t dev_addr_type;
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t adv_data_len;
  uint8_t adv_data[RSI_BLE_MAX_ADV_DATA];
  int8_t rssi;
  uint8_t report_type;
} rsi_ble_event_adv_report_t;

typedef struct {
  uint16_t event_type;
  uint8_t dev_addr_type;
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t directed_addr_type;
  uint8_t directed_dev_addr[RSI_DEV_ADDR_LEN];
  int8_t rssi;
} rsi_ble_event_directedadv_report_t;

/// A connection (without address resolution).
typedef struct {
  uint8_t dev_addr_type;
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint16_t status;
} rsi_ble_event_conn_status_t;

/// A connection with address resolution on: `dev_addr` is the peer's identity address when its
/// resolvable private address (`peer_resolvlable_addr`) was resolved, `dev_addr_type` then
/// LE_RESOLVABLE_PUBLIC_ADDRESS or LE_RESOLVABLE_RANDOM_ADDRESS.
typedef struct {
  uint8_t dev_addr_type;
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t local_resolvlable_addr[RSI_DEV_ADDR_LEN];
  uint8_t peer_resolvlable_addr[RSI_DEV_ADDR_LEN];
  uint8_t role;  ///< 1: we are the peripheral
  uint16_t conn_interval;
  uint16_t conn_latency;
  uint16_t supervision_timeout;
  uint8_t master_clock_accuracy;
  uint16_t status;
} rsi_ble_event_enhance_conn_status_t;

typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t dev_type;
} rsi_ble_event_disconnect_t;

typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t TxPhy;  ///< 1: 1M, 2: 2M, 3: Coded
  uint8_t RxPhy;
} rsi_ble_event_phy_update_t;

typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint16_t MaxTxOctets;
  uint16_t MaxTxTime;
  uint16_t MaxRxOctets;
  uint16_t MaxRxTime;
} rsi_ble_event_data_length_update_t;

typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint16_t conn_interval;
  uint16_t conn_latency;
  uint16_t timeout;
} rsi_ble_event_conn_update_t;

typedef struct {
  uint8_t remote_dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t remote_features[8];  ///< the link layer's feature bits, least significant byte first
} rsi_ble_event_remote_features_t;

typedef struct {
  uint8_t remote_dev_bd_addr[RSI_DEV_ADDR_LEN];
  uint8_t no_of_pkts;  ///< buffers free again
} rsi_ble_event_le_dev_buf_ind_t;

/// rsi_ble_event_write_t.pkt_type
#define RSI_BLE_WRITE_COMMAND_EVENT 0x00
#define RSI_BLE_WRITE_REQUEST_EVENT 0x02
#define RSI_BLE_NOTIFICATION_EVENT 0x03
#define RSI_BLE_INDICATION_EVENT 0x04

/// A write of the peer to one of our attributes (write command or request), or a notification
/// or indication the peer sent us. 251 bytes.
typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t handle[2];  ///< least significant byte first
  uint8_t length;
  uint8_t att_value[RSI_DEV_ATT_LEN];
  uint8_t pkt_type;
  uint8_t dev_addr_type;
} rsi_ble_event_write_t;

typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint16_t mtu_size;
} rsi_ble_event_mtu_t;

typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
} rsi_ble_set_att_resp_t;

typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t auth_req;
} rsi_bt_event_smp_req_t;

/// The peer's pairing request (or its pairing response when we asked).
typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t io_cap;
  uint8_t oob;
  uint8_t auth_req;
  uint8_t min_req_key_size;
  uint8_t ini_key_distribution;
  uint8_t resp_key_distribution;
} rsi_bt_event_smp_resp_t;

typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
} rsi_bt_event_smp_passkey_t;

typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
} rsi_bt_event_smp_failed_t;

/// rsi_bt_event_sc_method_t.sc_method
#define RSI_BLE_SC_JUST_WORKS 0x01
#define RSI_BLE_SC_NUMERIC_COMPARISON 0x02
#define RSI_BLE_SC_PASSKEY 0x03

typedef struct {
  uint8_t sc_method;
} rsi_bt_event_sc_method_t;

/// The link is encrypted. `localltk`, `localediv` and `localrand` are the long-term key a bonded
/// peer asks for when it encrypts a later connection (after LE Secure Connections the key from
/// the pairing with EDIV and Rand 0; after legacy pairing the key we distributed).
typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t enabled;
  uint8_t sc_enable;  ///< the key comes from LE Secure Connections
  uint16_t localediv;
  uint8_t localrand[8];
  uint8_t localltk[16];
  uint8_t dev_addr_type;
} rsi_bt_event_encryption_enabled_t;

/// The peer wants to encrypt the link with the key of `localediv` and `localrand`: answer with
/// rsi_ble_ltk_req_reply.
typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint16_t localediv;
  uint8_t localrand[8];
  uint8_t dev_addr_type;
} rsi_bt_event_le_ltk_request_t;

/// The keys of a bonding, after their distribution: our own IRK, and the peer's IRK, identity
/// address and (legacy pairing) long-term key.
typedef struct {
  uint8_t dev_addr[RSI_DEV_ADDR_LEN];
  uint8_t local_irk[16];
  uint8_t remote_irk[16];
  uint16_t remote_ediv;
  uint8_t remote_rand[16];
  uint8_t remote_ltk[16];
  uint8_t Identity_addr_type;
  uint8_t Identity_addr[RSI_DEV_ADDR_LEN];
  uint8_t dev_addr_type;
} rsi_bt_event_le_security_keys_t;

#ifdef __cplusplus
static_assert(sizeof(rsi_ble_event_write_t) == 251, "the write record is 251 bytes");
static_assert(sizeof(rsi_bt_event_encryption_enabled_t) == 36, "36-byte encryption record");
static_assert(sizeof(rsi_bt_event_le_security_keys_t) == 80, "80-byte security keys record");
#endif

// ---- Callbacks ----

typedef void (*rsi_ble_on_adv_report_event_t)(rsi_ble_event_adv_report_t* rsi_ble_event_adv);
typedef void (*rsi_ble_on_connect_t)(rsi_ble_event_conn_status_t* rsi_ble_event_conn);
typedef void (*rsi_ble_on_disconnect_t)(rsi_ble_event_disconnect_t* rsi_ble_event_disconnect,
                                        uint16_t reason);
typedef void (*rsi_ble_on_phy_update_complete_t)(
    rsi_ble_event_phy_update_t* rsi_ble_event_phy_update_complete);
typedef void (*rsi_ble_on_data_length_update_t)(
    rsi_ble_event_data_length_update_t* rsi_ble_data_length_update);
typedef void (*rsi_ble_on_enhance_connect_t)(
    rsi_ble_event_enhance_conn_status_t* rsi_ble_event_enhance_conn);
typedef void (*rsi_ble_on_directed_adv_report_event_t)(
    rsi_ble_event_directedadv_report_t* rsi_ble_event_directed);
typedef void (*rsi_ble_on_conn_update_complete_t)(
    rsi_ble_event_conn_update_t* rsi_ble_event_conn_update_complete, uint16_t resp_status);
typedef void (*rsi_ble_on_remote_features_t)(
    rsi_ble_event_remote_features_t* rsi_ble_event_remote_features);
typedef void (*rsi_ble_on_le_more_data_req_t)(
    rsi_ble_event_le_dev_buf_ind_t* rsi_ble_more_data_evt);
typedef void (*rsi_ble_on_gatt_write_event_t)(uint16_t event_id,
                                              rsi_ble_event_write_t* rsi_ble_write);
typedef void (*rsi_ble_on_mtu_event_t)(rsi_ble_event_mtu_t* rsi_ble_event_mtu);
typedef void (*rsi_ble_on_event_indication_confirmation_t)(
    uint16_t resp_status, rsi_ble_set_att_resp_t* rsi_ble_event_set_att_rsp);
typedef void (*rsi_ble_on_smp_request_t)(rsi_bt_event_smp_req_t* remote_dev_address);
typedef void (*rsi_ble_on_smp_response_t)(rsi_bt_event_smp_resp_t* remote_dev_address);
typedef void (*rsi_ble_on_smp_passkey_t)(rsi_bt_event_smp_passkey_t* remote_dev_address);
typedef void (*rsi_ble_on_smp_failed_t)(uint16_t resp_status,
                                        rsi_bt_event_smp_failed_t* remote_dev_address);
typedef void (*rsi_ble_on_encrypt_started_t)(uint16_t resp_status,
                                             rsi_bt_event_encryption_enabled_t* enc_enabled);
typedef void (*rsi_ble_on_le_ltk_req_event_t)(
    rsi_bt_event_le_ltk_request_t* rsi_ble_event_le_ltk_request);
typedef void (*rsi_ble_on_le_security_keys_t)(
    rsi_bt_event_le_security_keys_t* rsi_ble_event_le_security_keys);
typedef void (*rsi_ble_on_sc_method_t)(rsi_bt_event_sc_method_t* scmethod);

/// GAP events. The connection events come once per connection: the enhanced one when the
/// peer's address was resolved, the plain one otherwise. Advertising reports come only while the
/// device scans (it never does here).
void rsi_ble_gap_register_callbacks(
    rsi_ble_on_adv_report_event_t ble_on_adv_report_event,
    rsi_ble_on_connect_t ble_on_conn_status_event,
    rsi_ble_on_disconnect_t ble_on_disconnect_event,
    rsi_ble_on_phy_update_complete_t ble_on_phy_update_complete_event,
    rsi_ble_on_data_length_update_t ble_on_data_length_update_event,
    rsi_ble_on_enhance_connect_t ble_on_enhance_conn_status_event,
    rsi_ble_on_directed_adv_report_event_t ble_on_directed_adv_report_event,
    rsi_ble_on_conn_update_complete_t ble_on_conn_update_complete_event);
/// More GAP events: the peer's features (after each connection) and free notification buffers.
void rsi_ble_gap_extended_register_callbacks(
    rsi_ble_on_remote_features_t ble_on_remote_features_event,
    rsi_ble_on_le_more_data_req_t ble_on_le_more_data_req_event);
/// Security manager events:
/// - smp_request: the peer asks us (as initiator) to pair;
/// - pairing_response: the peer's pairing request waits for rsi_ble_smp_pair_response;
/// - passkey: a passkey is to be entered;
/// - failed: the pairing failed (status 0x4B00 plus the pairing failure reason, 0x4B08 for a
///   time-out);
/// - encrypt_started: the link is encrypted;
/// - ltk_request: the peer asks for a long-term key (rsi_ble_ltk_req_reply);
/// - security_keys: a bonding's keys after their distribution;
/// - smp_response: the peer answered a pairing request of ours;
/// - sc_method: the LE Secure Connections method chosen.
void rsi_ble_smp_register_callbacks(rsi_ble_on_smp_request_t ble_on_smp_request_event,
                                    rsi_ble_on_smp_response_t ble_on_pairing_response_event,
                                    rsi_ble_on_smp_passkey_t ble_on_smp_passkey_event,
                                    rsi_ble_on_smp_failed_t ble_on_smp_fail_event,
                                    rsi_ble_on_encrypt_started_t ble_on_smp_encrypt_started,
                                    rsi_ble_on_le_ltk_req_event_t ble_on_le_ltk_req_event,
                                    rsi_ble_on_le_security_keys_t ble_on_le_security_keys_event,
                                    rsi_ble_on_smp_response_t ble_on_smp_response_event,
                                    rsi_ble_on_sc_method_t ble_on_sc_method_event);
/// GATT events: writes (and notifications and indications) from the peer with event id 0, the
/// agreed MTU, and the peer's confirmations of our indications.
void rsi_ble_gatt_register_callbacks(
    rsi_ble_on_gatt_write_event_t ble_on_gatt_write_event,
    rsi_ble_on_mtu_event_t ble_on_mtu_event,
    rsi_ble_on_event_indication_confirmation_t ble_on_indication_confirmation_event);

// ---- GAP: more of the local device ----

/// Sets the scan response data: `data_len` bytes of AD structures (at most RSI_BLE_MAX_ADV_DATA,
/// else RSI_ERROR_BT_INVALID_PARAMETERS), answered to the scan requests of active scanners while
/// the device advertises scannably.
int32_t rsi_ble_set_scan_response_data(uint8_t* data, uint8_t data_len);
/// Starts advertising with the default parameters: undirected and connectable, from the public
/// address, every 160 to 320 ms on all three channels, anyone may scan and connect. As
/// rsi_ble_start_advertising_with_values otherwise.
int32_t rsi_ble_start_advertising(void);
/// Stores the signal strength of the connection with the peer, in dBm, in `resp`.
int32_t rsi_bt_get_rssi(uint8_t* remote_dev_address, int8_t* resp);
/// rsi_ble_get_device_state: bits of what the controller does now.
#define RSI_BLE_STATE_ADVERTISING 0x01
#define RSI_BLE_STATE_SCANNING 0x02
#define RSI_BLE_STATE_INITIATING 0x04
#define RSI_BLE_STATE_CONNECTED 0x08
#define RSI_BLE_STATE_TEST_MODE 0x10
/// Stores the controller's state (RSI_BLE_STATE_* bits; 0: idle) in `resp`.
int32_t rsi_ble_get_device_state(uint8_t* resp);

// ---- Direct test mode ----
//
// The controller sends or receives test packets on one RF channel (0..39: 2402 + 2 x channel MHz)
// instead of advertising and connecting: only while it does neither (else
// RSI_ERROR_BT_COMMAND_DISALLOWED), one test at a time. The packets are counted on the simulated
// air (see sim_nwp_ble_rf.h).

/// PHYs of the direct test mode.
#define RSI_BLE_TEST_PHY_1M 1
#define RSI_BLE_TEST_PHY_2M 2
#define RSI_BLE_TEST_PHY_CODED_S8 3  ///< 125 kbit/s
#define RSI_BLE_TEST_PHY_CODED_S2 4  ///< 500 kbit/s

/// Transmits test packets of `tx_len` payload bytes (1..251) of payload type `mode` (0..7) on
/// `tx_channel` with `phy`, back to back at the test mode's packet interval.
int32_t rsi_ble_tx_test_mode(uint8_t tx_channel, uint8_t phy, uint8_t tx_len, uint8_t mode);
/// Receives test packets on `rx_channel` with `phy`; `modulation` 0 standard, 1 stable index.
int32_t rsi_ble_rx_test_mode(uint8_t rx_channel, uint8_t phy, uint8_t modulation);
/// Ends the test; stores the packets received with a good check in `num_of_pkts` (0 after a
/// transmit test). RSI_ERROR_BT_COMMAND_DISALLOWED when no test runs.
int32_t rsi_ble_end_test_mode(uint16_t* num_of_pkts);

// ---- Packet error rate test ----

/// rsi_ble_per_transmit_t.cmd_ix and rsi_ble_per_receive_t.cmd_ix
#define RSI_BLE_PER_TRANSMIT_CMD_ID 19
#define RSI_BLE_PER_RECEIVE_CMD_ID 20
/// PHY rates of the packet error rate test.
#define RSI_BLE_PER_PHY_1M 1
#define RSI_BLE_PER_PHY_2M 2
#define RSI_BLE_PER_PHY_CODED_S8 4  ///< 125 kbit/s
#define RSI_BLE_PER_PHY_CODED_S2 8  ///< 500 kbit/s
/// transmit_mode
#define RSI_BLE_PER_BURST_MODE 0
#define RSI_BLE_PER_CONTINUOUS_MODE 1
#define RSI_BLE_PER_CW_MODE 2
/// The highest transmit power the region allows (tx_power).
#define RSI_BLE_PER_TX_POWER_MAX 127

/// The packet error rate transmitter: `transmit_enable` 1 starts it, 0 stops it. Burst mode sends
/// packets of `pkt_len` bytes (1..255) with `inter_pkt_gap` milliseconds between them;
/// continuous mode a modulated signal without packets, CW mode an unmodulated carrier. With
/// frequency hopping (`freq_hop_en` 1 fixed, 2 random) the packets spread over the 40 channels.
typedef struct {
  uint8_t cmd_ix;  ///< RSI_BLE_PER_TRANSMIT_CMD_ID
  uint8_t transmit_enable;
  uint32_t access_addr;
  uint8_t phy_rate;  ///< RSI_BLE_PER_PHY_*
  uint8_t rx_chnl_num;
  uint8_t tx_chnl_num;  ///< 0..39
  uint8_t scrambler_seed;
  uint8_t le_chnl_type;
  uint8_t freq_hop_en;
  uint8_t ant_sel;
  uint8_t pll_mode;
  uint8_t rf_type;
  uint8_t rf_chain;
  uint16_t pkt_len;
  uint8_t payload_type;  ///< 0..7, as the direct test mode's
  uint8_t tx_power;      ///< dBm, or RSI_BLE_PER_TX_POWER_MAX
  uint8_t transmit_mode;
  uint8_t inter_pkt_gap;
  uint32_t num_pkts;  ///< burst: packets to send, then silence; 0: no end
} rsi_ble_per_transmit_t;

/// The packet error rate receiver: `receive_enable` 1 starts it on `rx_chnl_num`, 0 stops it.
typedef struct {
  uint8_t cmd_ix;  ///< RSI_BLE_PER_RECEIVE_CMD_ID
  uint8_t receive_enable;
  uint32_t access_addr;
  uint8_t ext_data_len_indication;
  uint8_t phy_rate;
  uint8_t rx_chnl_num;  ///< 0..39
  uint8_t tx_chnl_num;
  uint8_t scrambler_seed;
  uint8_t le_chnl_type;
  uint8_t loop_back_mode;
  uint8_t freq_hop_en;
  uint8_t ant_sel;
  uint8_t duty_cycling_en;
  uint8_t pll_mode;
  uint8_t rf_type;
  uint8_t rf_chain;
} rsi_ble_per_receive_t;

/// Starts or stops the transmitter (only while the controller neither advertises nor connects,
/// and no other test runs: else RSI_ERROR_BT_COMMAND_DISALLOWED, as is a stop without a start).
/// RSI_ERROR_BT_INVALID_PARAMETERS for a wrong command id or values out of range.
int32_t rsi_ble_per_transmit(rsi_ble_per_transmit_t* rsi_ble_per_tx);
/// Starts or stops the receiver, as rsi_ble_per_transmit.
int32_t rsi_ble_per_receive(rsi_ble_per_receive_t* rsi_ble_per_rx);

#ifdef __cplusplus
}
#endif
