/// Serial control: which UART carries the log output, and at what speed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  QoroHalSerialIdUsart0 = 0,  ///< host link
  QoroHalSerialIdUart1 = 1,
  QoroHalSerialIdUlpuart = 2,  ///< log output
} QoroHalSerialId;

/// Starts the serial control.
void qoro_hal_serial_control_init(void);
/// From here on the log output goes to UART `id` at `baud`.
void qoro_hal_serial_control_set_logging_config(QoroHalSerialId id, uint32_t baud);

#ifdef __cplusplus
}
#endif
