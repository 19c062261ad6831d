// Hardware layer start-up order.
#include "qoro_hal/qoro_hal.h"

#include "qoro_hal/qoro_hal_bus.h"
#include "qoro_hal/qoro_hal_clock.h"
#include "qoro_hal/qoro_hal_cortex.h"
#include "qoro_hal/qoro_hal_dma.h"
#include "qoro_hal/qoro_hal_interrupt.h"
#include "qoro_hal/qoro_hal_memory.h"
#include "qoro_hal/qoro_hal_os.h"
#include "qoro_hal/qoro_hal_pwm.h"
#include "qoro_hal/qoro_hal_random.h"
#include "qoro_hal/qoro_hal_resources.h"
#include "qoro_hal/qoro_hal_serial_control.h"

// The chip vendor's platform set-up of the TLS library.
extern "C" void sl_mbedtls_init(void);

extern "C" void qoro_hal_init_early(void) {
  qoro_hal_cortex_init_early();
  // SystemCoreClock is recomputed here, and qoro_hal_cortex timers derive their cycles per µs from
  // it.
  qoro_hal_clock_init_early();
  qoro_hal_bus_init_early();
  qoro_hal_dma_init_early();
  qoro_hal_resources_init_early();
  qoro_hal_os_init();
}

extern "C" void qoro_hal_init(void) {
  qoro_hal_memory_init();
  // The clock init moves the core to 180 MHz and SystemCoreClock follows, so cycle-counter
  // durations taken after this use the new rate.
  qoro_hal_clock_init();
  qoro_hal_random_init();
  qoro_hal_serial_control_init();
  qoro_hal_interrupt_init();
  qoro_hal_resources_init();
  qoro_hal_pwm_init();
  // The TLS library's platform set-up runs last, after the clock, random-number and interrupt
  // steps above.
  sl_mbedtls_init();
}
