// The simulated station: the SDK's event and receive threads, scan, association, rejoin and the
// data path through the access point to the LAN. Shared by the NWP's files.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "sl_net.h"
#include "sl_wifi.h"

namespace sim_nwp {

// Called by the boot (sl_wifi_init) once the network processor runs, and by its shut-down.
void station_boot();
void station_shutdown();
// Back to power-on: no association, no scan, queues empty, counters cleared.
void station_reset();

// Runs `job` on the SDK's event thread once `delay_ms` have passed (any thread but an interrupt).
void post_event_job(std::function<void()> job, uint32_t delay_ms);
// The callback registered for `group` (null: none) and its argument.
sl_wifi_callback_function_t event_callback(sl_wifi_event_group_t group, void** arg);

// The credential store of the network layer (sl_net_set_credential).
bool credential_get(uint32_t id, std::string* secret);
void credentials_reset();

// The LAN behind the access point: a TAP interface, or the internal segment.
bool lan_open_tap(const std::string& name, std::string* error);
void lan_close();
// A frame the access point sends to the LAN.
void lan_send(const uint8_t* frame, size_t size);
// A frame from the LAN reaches the access point (any thread).
void station_receive_from_lan(const uint8_t* frame, size_t size);
// Waits until the access point holds fewer than `frames` frames for the station (any thread
// but the SDK's receive thread).
void station_wait_rx_room(size_t frames);

}  // namespace sim_nwp
