// Hardware layer start-up order.
#include "qoro_hal/qoro_hal.h"

#include <core_cm4.h>

#include "qoro/core/log.h"
#include "qoro_hal/qoro_hal_cortex.h"
#include "qoro_hal/qoro_hal_interrupt.h"
#include "qoro_hal/qoro_hal_memory.h"
#include "qoro_hal/qoro_hal_os.h"
#include "qoro_hal/qoro_hal_serial_control.h"

namespace {

constexpr uint32_t kCoreClockHz = 180000000U;
constexpr uint32_t kSysTickCtrlEnable = 1U << 0;
constexpr uint32_t kSysTickCtrlTickInt = 1U << 1;
constexpr uint32_t kSysTickCtrlClkSource = 1U << 2;

}  // namespace

// The chip vendor's platform set-up of the TLS library.
extern "C" void sl_mbedtls_init(void);

extern "C" void qoro_hal_clock_init_early(void) {
  SystemCoreClock = kCoreClockHz;
}

extern "C" void qoro_hal_clock_init(void) {
  SystemCoreClock = kCoreClockHz;
  SysTick->LOAD = SystemCoreClock / 1000U - 1U;
  SysTick->VAL = 0;
  NVIC_SetPriority(SysTick_IRQn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), 15, 0));
  SysTick->CTRL = kSysTickCtrlEnable | kSysTickCtrlTickInt | kSysTickCtrlClkSource;
  QORO_LOG_I("QoroHalClock", "Init OK");
}

extern "C" void qoro_hal_init_early(void) {
  qoro_hal_cortex_init_early();
  qoro_hal_clock_init_early();
  qoro_hal_os_init();
}

extern "C" void qoro_hal_init(void) {
  qoro_hal_memory_init();
  qoro_hal_clock_init();
  qoro_hal_serial_control_init();
  qoro_hal_interrupt_init();
  sl_mbedtls_init();
}
