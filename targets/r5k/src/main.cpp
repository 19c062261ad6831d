// The entry point after the chip's reset and C run-time start-up.
#include "firmware_applications_si917/applications.h"
#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro/core/qoro.h"
#include "qoro/core/thread.h"
#include "qoro_hal/qoro_hal.h"

int main(void) {
  qoro_init();
  qoro_log_set_level(QoroLogLevelDebug);
  qoro_hal_init_early();
  QoroThread* init = qoro_thread_alloc_ex("Init", 2048, init_task, nullptr);
  qoro_thread_start(init);
  qoro_run();
  qoro_crash("Kernel is Dead");
}
