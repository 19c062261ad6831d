/// The BLE worker: drives the network processor's BLE controller for the BLE service. It sets up
/// the local device, advertises (undirected, or directed at the bonded peer with resolvable
/// private addresses), tunes each connection (MTU, connection parameters, data length, PHY),
/// turns the peer's writes into characteristic updates for the GATT services, sends values by
/// notification or indication in MTU-sized pieces, and runs the pairing and bonding steps whose
/// record worker/ble_security.h keeps.
///
/// There is one worker, created by ble_worker_init. SDK callbacks run on the SDK's event thread:
/// they copy the event and raise a flag of the worker thread "BleWorker", which does the work.
/// ble_worker_send and ble_worker_receive_confirm run on "BleSrv"; the other operations on the
/// BLE service's thread too. Nothing here is for interrupt context.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "services/ble/service/ble_service.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The connection report to the BLE service: (context, connected, the peer's address as text,
/// empty after a disconnection). Called on "BleWorker".
typedef void (*BleConnectionStateChanged)(void* context, bool connected, const char* address);

/// Creates and configures the worker (local address and name, callbacks, bonding record, random
/// address); its thread is created, not started. Returns false, changing nothing, when the
/// worker exists already (a second Init of the host).
bool ble_worker_init(BleConnectionStateChanged connect_callback, void* context);
/// Whether ble_worker_init has run.
bool ble_worker_is_initialized(void);
/// Whether ble_worker_stop is waiting for the thread to end (a connection report made now would
/// wait for the stopping caller).
bool ble_worker_is_stopping(void);
/// From Idle only: starts advertising (directed when bonded) and the thread. Otherwise logs and
/// does nothing. Misuse (crash): no worker.
void ble_worker_start(void);
/// Stops advertising (disconnecting a peer) and the thread, and waits for it to end; nothing
/// when the thread does not run. Misuse (crash): no worker.
void ble_worker_stop(void);
/// Deletes the bonding record, clears the resolving list and, when advertising, restarts
/// undirected. Returns whether the record was deleted. Misuse (crash): no worker.
bool ble_worker_forget_pairing(void);
/// Whether a bond (a local IRK) is present; false without a worker.
bool ble_worker_pairing_exists(void);
/// Sets the advertised name (cut to 11 characters and "..." beyond 14) and, when advertising,
/// restarts undirected advertising. Misuse (crash): no worker, null name.
void ble_worker_set_name(const char* new_name);
/// Sends `data` to the peer in pieces of at most MTU - 3 bytes: indicated or notified as the
/// peer's client configuration `cccd_value` asks, else kept as the attribute's value for reads.
/// Misuse (crash): no worker.
void ble_worker_send(uint16_t handle, uint16_t data_size, const uint8_t* data, uint8_t cccd_value);
/// The host acknowledged a value the peer wrote: the peer's write gets its response. Logged and
/// ignored without a worker (an acknowledgement from the host before Init).
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value);
/// Whether the thread runs (advertising or connected).
bool ble_worker_is_running(void);
/// The network processor was booted again (a radio test tool had it): its controller knows
/// nothing of the worker. Sets the local device up again (callbacks, name, bond, addresses,
/// appearance) and forgets the connection and the attribute handles: the services register
/// again (ble_worker_register_service), in their first order so that they keep their handles.
/// Nothing without a worker. Misuse (crash): the thread runs.
void ble_worker_reattach(void);
/// Registers `service` with its characteristics on the network processor and maps their
/// handles. Returns false when the service itself could not be added (or there is no worker).
bool ble_worker_register_service(BleServiceObject* service);

#ifdef __cplusplus
}
#endif
