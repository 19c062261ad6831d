/// The rotary encoder through the quadrature encoder interface (QEI). A turn produces one report
/// at its first step and then one per velocity window (about 28 ms) while the knob moves, each
/// with the signed number of counts since the previous report; a window without movement ends
/// the turn and forgets the position.
///
/// The delta callback runs in interrupt context (the QEI interrupt, priority Normal) and must
/// only signal a thread. Init and set_callback run on a thread, once, at start-up.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  HalQeiStateIDLE = 0,
  HalQeiStateStart = 1,
  HalQeiStateRotation = 2,
  HalQeiStateStop = 3,  ///< never entered
} QoroHalQeiState;

/// Called with the signed, non-zero change of the position since the previous report.
typedef void (*QoroHalQeiDeltaPosCallback)(int16_t delta_pos, void* context);

/// Routes the encoder pins to the QEI, enables its clock, programs it (one count per detent,
/// velocity windows of 10000 ticks of PCLK / 512, velocity and position thresholds 1) and
/// installs its interrupt routine. Misuse (crash): a second call.
void qoro_hal_qei_init(void);
/// Sets the callback that receives the reports. Misuse (crash): null callback.
void qoro_hal_qei_set_delta_pos_callback(QoroHalQeiDeltaPosCallback callback, void* context);
/// Reports the 16-bit hardware position `position` (from the interrupt routine): in Idle it only
/// forgets the position; otherwise it calls the callback with the signed change since the last
/// report, if non-zero, and remembers `position`.
void qoro_hal_qei_process(uint16_t position);

#ifdef __cplusplus
}
#endif
