/// The input service: the device's three buttons (Ok, Back, Start/Pause), the five-position
/// slide switch and the rotary encoder. It debounces the pins, keeps the absolute state (which
/// buttons are down, where the switch stands), publishes every event on the record
/// "input_events" and sends it to the host on intercom channel 0 while the link is in sync.
///
/// The service thread "InputSrv" (entry `input_srv`) owns everything; pin and encoder
/// interrupts only signal it. Subscribers of "input_events" receive `const InputCommonEvent*` on
/// the service thread, with the hub's mutex held. `input_get_absolute_state` may be called from
/// any other thread, never from an interrupt.
#pragma once

#include <stdint.h>

#include "qoro/core/event_flag.h"
#include "qoro_hal/qoro_hal_resources.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Record of the service (`Input*`).
#define INPUT_RECORD "input"
/// Record of the event hub (`QoroPubSub*` publishing `const InputCommonEvent*`).
#define INPUT_EVENTS_RECORD "input_events"

typedef enum : uint8_t {
  InputActionPress = 0,
  InputActionRelease = 1,
} InputAction;

/// Bit n stands for InputButton n.
typedef enum : uint8_t {
  InputButtonMaskOk = 1,
  InputButtonMaskBack = 2,
  InputButtonMaskStart = 4,
} InputButtonMask;

/// One event: the exact payload of a channel 0 frame (4 bytes, little-endian). Byte 1, and byte
/// 3 of Switch events, are 0.
typedef struct {
  uint8_t device;  ///< InputDevice
  uint8_t padding;
  union {
    struct {
      uint8_t button;  ///< InputButton
      uint8_t action;  ///< InputAction
    };
    struct {
      uint8_t switch_position;  ///< InputSwitchPosition
      uint8_t unused;
    };
    int16_t encoder_delta;  ///< signed encoder steps since the last report
  };
} InputCommonEvent;

/// Which buttons are held (InputButtonMask bits) and the switch position last reported (0 until
/// one has been reported).
typedef struct {
  uint8_t buttons;
  uint8_t switch_position;
} InputAbsoluteState;

typedef enum : uint8_t {
  InputRequestTypeGetAbsState = 0,
} InputRequestType;

/// A request to the service thread; the caller waits on `lock` for flag 0x1.
typedef struct {
  InputRequestType type;
  QoroEventFlag* lock;
  union {
    InputAbsoluteState* abs_state;
  };
} InputRequest;

typedef struct Input Input;

/// Returns the absolute state, as the service thread sees it, waiting without limit for the
/// answer. Misuse (crash): null instance, interrupt context, the service's own thread.
InputAbsoluteState input_get_absolute_state(Input* input);

/// The service body ("InputSrv"). Never returns.
int32_t input_srv(void* context);

#ifdef __cplusplus
}
#endif
