/// The BLE service: the co-processor's Bluetooth LE peripheral as the host controller sees it. The
/// host talks to it on intercom channel 5 in frames of one format, BleIntercomFrameGeneric. Frames
/// from the system source carry the service's own commands (initialise, enable, disable, status,
/// forget pairing, set device name), run by a small command engine; frames from the service
/// source belong to one of the five GATT services (service/ble_service.h). The radio work
/// (advertising, connections, GATT, pairing) is the BLE worker's (worker/ble_worker.h).
///
/// Ownership: the service thread "BleSrv" (entry `ble_srv`) creates the one instance and
/// publishes it as record "ble"; it lives for ever.
///
/// Threads: frames are received on the intercom's receive thread: system frames are copied into
/// the one mailbox and handled on "BleSrv"; service frames are copied into their service and
/// executed on "BleSrv". Connection reports come from the worker thread "BleWorker".
///
/// Frames from the host are outside input: a malformed one (too short or 500 bytes or more, a
/// `data_size` beyond the frame, an unknown source, type, command or service index, a SetStatus
/// from the host) is logged and dropped, never a crash.
///
/// The wire structures below are packed and little-endian, exactly as they travel.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Name of the record under which the instance is published.
#define BLE_RECORD "ble"

/// A frame's header; what is sent is the header plus `data_size` bytes of data.
#define BLE_FRAME_HEADER_SIZE 12U
/// The largest data part of a frame.
#define BLE_FRAME_DATA_SIZE 500U
/// A frame received from the host must be shorter than this, in total.
#define BLE_FRAME_RX_LIMIT 500U
/// The longest device name taken by SetDeviceName (the advertised name is cut to 14).
#define BLE_DEVICE_NAME_MAX 31U

typedef enum : uint8_t {
  BleIntercomFrameSourceUnknown = 0,
  BleIntercomFrameSourceSystem = 1,
  BleIntercomFrameSourceService = 2,
} BleIntercomFrameSource;

typedef enum : uint8_t {
  BleIntercomFrameTypeUnknown = 0,
  BleIntercomFrameTypeRequest = 1,
  BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameType;

/// A BleSystemCommand in system frames, a BleServiceCommandEnum in service frames.
typedef uint8_t BleCommandCode;

typedef enum : uint8_t {
  BleCommandUnknown = 0,
  BleCommandInit = 1,
  BleCommandEnable = 2,
  BleCommandDisable = 3,
  BleCommandGetStatus = 4,
  BleCommandSetStatus = 5,  ///< co-processor to host only
  BleCommandForgetPairing = 6,
  BleCommandSetDeviceName = 7,
  BleCommandCount = 8,
} BleSystemCommand;

/// The five GATT services, in this order.
typedef enum : uint16_t {
  BleServiceIndexDeviceInfo = 0,
  BleServiceIndexBattery = 1,
  BleServiceIndexNordicUart = 2,
  BleServiceIndexHm10Uart = 3,
  BleServiceIndexDeviceEvents = 4,
  BleServiceIndexCount = 5,
} BleServiceIndex;

typedef enum : uint8_t {
  BleServiceStateReset = 0,
  BleServiceStateInitialization = 1,
  BleServiceStateReady = 2,
  BleServiceStateAdvertising = 3,
  BleServiceStateConnected = 4,
  BleServiceStateError = 5,
  BleServiceStateCount = 6,
} BleServiceState;

typedef enum : uint8_t {
  BlePairingStateUnkown = 0,
  BlePairingStateNotPaired = 1,
  BlePairingStatePaired = 2,
  BlePairingStateCount = 3,
} BlePairingState;

/// Channel 5, both ways: at most 512 bytes.
typedef struct __attribute__((packed)) {
  uint8_t source;      ///< BleIntercomFrameSource
  uint8_t frame_type;  ///< BleIntercomFrameType
  BleCommandCode command;
  uint8_t reserved0;
  uint16_t service_index;  ///< BleServiceIndex (service frames only)
  uint8_t result;          ///< bool
  uint8_t reserved1;
  uint32_t data_size;  ///< bytes of `data` used
  uint8_t data[BLE_FRAME_DATA_SIZE];
} BleIntercomFrameGeneric;

/// The peer's address as text: "C0:11:22:33:44:55" and its terminating zero.
#define BLE_ADDRESS_TEXT_SIZE 18U

/// The data of GetStatus responses and SetStatus requests: 20 bytes.
typedef struct __attribute__((packed)) {
  uint8_t state;    ///< BleServiceState
  uint8_t pairing;  ///< BlePairingState
  /// The peer's address as last reported; all zero before the first connection and after a
  /// disconnection.
  uint8_t remote_device_address[BLE_ADDRESS_TEXT_SIZE];
} BleStatus;

#ifdef __cplusplus
static_assert(sizeof(BleIntercomFrameGeneric) == 512, "a frame is 512 bytes at most");
static_assert(sizeof(BleStatus) == 20, "the status is 20 bytes");
#endif

typedef struct Ble Ble;

/// Service entry (service table): builds the service and runs its event loop for ever.
int32_t ble_srv(void* context);

#ifdef __cplusplus
}
#endif
