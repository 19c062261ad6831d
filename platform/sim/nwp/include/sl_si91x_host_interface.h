/// The receive side of the network processor's data path: frames the station receives are
/// handed to the firmware's hook on the SDK's receive thread, one at a time.
#pragma once

#include <stdint.h>

#include "sl_status.h"
#include "sl_wifi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A received packet in the SDK's buffer: a 16-byte descriptor whose first 16-bit field is the
/// frame's length, then the Ethernet II frame. The buffer holds at least 60 frame bytes (short
/// frames are padded with zeros). Valid only during the hook.
typedef struct sl_wifi_buffer sl_wifi_buffer_t;

/// The size of the descriptor in front of a received frame.
#define SL_SI91X_RX_DESCRIPTOR_SIZE 16U

/// Returns the address of `buffer`'s byte `offset` and, when `data_length` is not null, stores
/// the number of bytes from there to the end of the buffer in it.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer,
                                    uint16_t offset,
                                    uint16_t* data_length);

/// Supplied by the firmware: called on the SDK's receive thread for every frame the station
/// receives (addressed to it or to a group). Its result is not used.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                             sl_wifi_buffer_t* buffer);

#ifdef __cplusplus
}
#endif
