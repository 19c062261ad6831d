// Private helpers shared by the kernel-object wrappers.
#pragma once

#include "qoro/core/kernel.h"

namespace qoro_internal {

// True in an interrupt handler (IPSR set).
bool in_isr();

// The result of a failed blocking operation under the time-out rule.
inline QoroStatus timeout_status(QoroWait timeout) {
  return timeout == 0 ? QoroStatusErrorResource : QoroStatusErrorTimeout;
}

}  // namespace qoro_internal
