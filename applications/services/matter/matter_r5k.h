/// The Matter service: the bridge between the host controller and the device's Matter stack. The
/// device is an on/off plug-in unit (endpoint 1) whose on/off state — the switch — the host shows
/// and changes. On intercom channel 8 the host sets the switch, chooses its start-up behaviour,
/// asks for commissioning (and gets the pairing codes to show) and asks for a factory reset; the
/// co-processor reports the switch, the commissioning progress and the number of fabrics (also
/// after every sync of the link, so that a host that restarted learns them again).
///
/// Every frame on channel 8, both ways, is exactly 284 bytes: a type byte and a 283-byte body.
/// Bytes a body does not use are zero in the frames the co-processor sends. The structures below
/// are the wire layout (packed).
///
/// Threads: the service thread "MatterSrv" (entry `matter_srv`) brings the stack up and then runs
/// the stack's event loop for ever; host frames arrive on "IntercomRxSrv", which hands the work
/// to the Matter thread. If the stack cannot start (no factory data, say), the thread logs
/// "Failed to start: 0x%lx" and stops, channel 8 stays unregistered, the rest runs on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MATTER_INTERCOM_FRAME_SIZE 284U
#define MATTER_QR_CODE_SIZE 256U
#define MATTER_MANUAL_CODE_SIZE 27U

typedef enum : uint8_t {
  MatterIntercomFrameTypeSwitchState = 0,        ///< both ways
  MatterIntercomFrameTypeSwitchStartupMode = 1,  ///< host to device
  MatterIntercomFrameTypeReset = 2,              ///< host to device
  MatterIntercomFrameTypeCommission = 3,         ///< host to device
  MatterIntercomFrameTypePairingCodes = 4,       ///< device to host
  MatterIntercomFrameTypeCommissionStatus = 5,   ///< device to host
  MatterIntercomFrameTypeFabricCountUpdate = 6,  ///< device to host
} MatterIntercomFrameType;

typedef enum : uint8_t {
  MatterCommissioningStatusStarted = 0,
  MatterCommissioningStatusComplete = 1,
  MatterCommissioningStatusFailed = 2,
  MatterCommissioningStatusMAX = 3,
} MatterCommissioningStatus;

/// Start-up modes of the switch: 0 off, 1 on, 2 toggle; any larger value keeps the last state.
typedef enum : uint8_t {
  MatterSwitchStartupModeOff = 0,
  MatterSwitchStartupModeOn = 1,
  MatterSwitchStartupModeToggle = 2,
  MatterSwitchStartupModePrevious = 3,
} MatterSwitchStartupMode;

typedef struct __attribute__((packed)) {
  uint8_t value;  ///< 1 on, 0 off
} MatterIntercomSwitchStateFrame;

typedef struct __attribute__((packed)) {
  uint8_t mode;  ///< MatterSwitchStartupMode
} MatterIntercomStartupModeFrame;

typedef struct __attribute__((packed)) {
  char qr_code[MATTER_QR_CODE_SIZE];          ///< "MT:...", NUL-terminated
  char manual_code[MATTER_MANUAL_CODE_SIZE];  ///< hyphenated, NUL-terminated
} MatterIntercomPairingCodesFrame;

typedef struct __attribute__((packed)) {
  uint8_t status;  ///< MatterCommissioningStatus
} MatterIntercomCommissionStatusFrame;

typedef struct __attribute__((packed)) {
  uint8_t fabric_count;
} MatterIntercomFabricCountUpdateFrame;

typedef struct __attribute__((packed)) {
  uint8_t type;  ///< MatterIntercomFrameType
  union {
    MatterIntercomSwitchStateFrame switch_state;
    MatterIntercomStartupModeFrame startup_mode;
    MatterIntercomPairingCodesFrame pairing_codes;
    MatterIntercomCommissionStatusFrame commission_status;
    MatterIntercomFabricCountUpdateFrame fabric_count_update;
    uint8_t raw[MATTER_INTERCOM_FRAME_SIZE - 1];
  };
} MatterIntercomFrame;

#ifdef __cplusplus
static_assert(sizeof(MatterIntercomFrame) == MATTER_INTERCOM_FRAME_SIZE,
              "a channel-8 frame is 284 bytes");
#endif

/// Inserts hyphens in place into an 11- or 21-digit manual pairing code so that its digits form
/// groups of 4, 3, 4, 3, 4, 3 ("1234-567-8901"). Misuse (crash): null buffer, `buf_size` below
/// 27, a code of another length.
void matter_hyphenate_manual_code(char* buffer, size_t buf_size);

/// Service entry (service table, "MatterSrv"): see above. Never returns.
int32_t matter_srv(void* context);

#ifdef __cplusplus
}
#endif
