/*
 * Gives the crash entry's debug hook an empty body on this target.
 */
#include "qoro_hal/qoro_hal_debug.h"

extern "C" void qoro_hal_debug_enable(void) {}
