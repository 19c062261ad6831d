/// ble_usart_echo: a demonstration command of the main command table. It borrows the network
/// processor from the Wi-Fi service (services/wifi/wifi_radio.h; the BLE service pauses
/// meanwhile), adds a serial-style GATT service (6E400001-B5A3-F393-E0A9-E50E24DCCA9E: receive
/// characteristic ...0002, write; transmit characteristic ...0003, notify) and advertises as
/// "VYX_Usart_Echo". Whatever a peer writes to the receive characteristic comes straight back as a
/// notification of the transmit characteristic. A nested shell (prompt "ble_usart", no commands
/// of its own) shows what happens; leaving it stops the worker thread "BLEUssartEchoAppWorker",
/// which shuts the network processor down, and gives the radio back (the Wi-Fi and BLE services
/// set it up again). Runs on its command thread.
#pragma once

#include <stdint.h>

#include "cli/cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  BLEUsartEchoStateIdle = 0,
} BLEUsartEchoState;

/// Worker events (thread flags).
typedef enum : uint32_t {
  BLEUsartEchoEvtExit = 1,
  BLEUsartEchoEvtAdvReport = 2,
  BLEUsartEchoEvtConnected = 4,
  BLEUsartEchoEvtDisconnected = 8,
  BLEUsartEchoEvtPhyUpdateComplete = 0x10,
  BLEUsartEchoEvtConnUpdate = 0x20,
  BLEUsartEchoEvtDataLengthChange = 0x40,
  BLEUsartEchoEvtReceveRemoteFeatures = 0x80,
  BLEUsartEchoEvtMoreDataReq = 0x100,
  BLEUsartEchoEvtWrite = 0x200,
  BLEUsartEchoEvtDataTransmit = 0x400,
  BLEUsartEchoEvtMtu = 0x800,
  BLEUsartEchoEvtAll = 0xFFF,
} BLEUsartEchoEvent;

/// The command body (stack 2048 bytes).
void ble_usart_echo_app(PipeSide* pipe, QoroString* args, void* context);

#ifdef __cplusplus
}
#endif
