/*
 * Forwards the system tick to the kernel's tick handler, but only once the scheduler has started.
 */
#include "qoro_hal/qoro_hal_os.h"

#include <FreeRTOS.h>
#include <task.h>

#include "qoro/core/log.h"

extern "C" void xPortSysTickHandler(void);

extern "C" void qoro_hal_os_init(void) { QORO_LOG_I("QoroHalOs", "Init OK"); }

extern "C" void qoro_hal_os_tick(void) {
  if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
    xPortSysTickHandler();
  }
}
