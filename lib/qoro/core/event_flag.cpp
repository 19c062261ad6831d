// Event flags over the kernel's static event groups.
#include "qoro/core/event_flag.h"

#include <FreeRTOS.h>
#include <event_groups.h>
#include <stdlib.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel_objects_i.h"

struct QoroEventFlag {
  StaticEventGroup_t container;
  QoroEventLoopLink event_loop_link;
};

using qoro_internal::in_isr;

namespace {

// Flags must lie below 0x1000000, so only bits 0 to 23 are usable: 0x800000 passes, while
// 0x1000000 or anything above crashes.
constexpr uint32_t kEventFlagLimit = 0x1000000U;

// The kernel handle is simply the address of the embedded static container, so no separate handle
// is stored.
EventGroupHandle_t handle_of(QoroEventFlag* flag) {
  return reinterpret_cast<EventGroupHandle_t>(&flag->container);
}

}  // namespace

extern "C" QoroEventFlag* qoro_event_flag_alloc(void) {
  qoro_check(!in_isr());
  auto* flag = static_cast<QoroEventFlag*>(malloc(sizeof(QoroEventFlag)));
  // The event group is built in place inside the heap block. It stays valid until
  // qoro_event_flag_free deletes it.
  qoro_check(xEventGroupCreateStatic(&flag->container) != nullptr);
  return flag;
}

extern "C" void qoro_event_flag_free(QoroEventFlag* flag) {
  qoro_check(!in_isr());
  qoro_check(flag != nullptr);
  qoro_check(flag->event_loop_link.item_in == nullptr && flag->event_loop_link.item_out == nullptr);
  // The group is deleted before the block is released, because the kernel's handle points into
  // that block.
  vEventGroupDelete(handle_of(flag));
  free(flag);
}

extern "C" uint32_t qoro_event_flag_set(QoroEventFlag* flag, uint32_t flags) {
  qoro_check(flag != nullptr);
  qoro_check(flags < kEventFlagLimit);
  uint32_t result;
  BaseType_t woken = pdFALSE;
  // The critical section makes the set and the loop notification one step, as seen by other
  // threads and interrupts touching the same link.
  __QoroCriticalInfo critical = __qoro_critical_enter();
  if (in_isr()) {
    // From an interrupt the set is deferred and the new value is unknown, so success reports
    // `flags` itself. This makes the check below true and notifies the In subscriber.
    result = xEventGroupSetBitsFromISR(handle_of(flag), flags, &woken) == pdPASS
                 ? flags
                 : static_cast<uint32_t>(QoroFlagErrorResource);
  } else {
    result = xEventGroupSetBits(handle_of(flag), flags);
  }
  // The In side is notified only when some requested bit shows up in the returned value.
  if ((result & flags) != 0) {
    qoro_event_loop_link_notify(&flag->event_loop_link, QoroEventLoopEventIn);
  }
  __qoro_critical_exit(critical);
  // The context-switch request is made after leaving the critical section, so a task woken by the
  // deferral can run as soon as the interrupt ends.
  if (in_isr()) {
    portYIELD_FROM_ISR(woken);
  }
  return result;
}

extern "C" uint32_t qoro_event_flag_clear(QoroEventFlag* flag, uint32_t flags) {
  qoro_check(flag != nullptr);
  qoro_check(flags < kEventFlagLimit);
  uint32_t result;
  __QoroCriticalInfo critical = __qoro_critical_enter();
  if (in_isr()) {
    // From an interrupt the previous value is read first, because the deferred clear cannot report
    // it.
    result = xEventGroupGetBitsFromISR(handle_of(flag));
    if (xEventGroupClearBitsFromISR(handle_of(flag), flags) != pdPASS) {
      result = QoroFlagErrorResource;
    }
  } else {
    result = xEventGroupClearBits(handle_of(flag), flags);
  }
  // The Out side is notified only if a bit being cleared was set. For example, clearing 0x4 from
  // 0x5 notifies, but clearing it from 0x1 does not.
  if ((result & flags) != 0) {
    qoro_event_loop_link_notify(&flag->event_loop_link, QoroEventLoopEventOut);
  }
  __qoro_critical_exit(critical);
  return result;
}

extern "C" uint32_t qoro_event_flag_wait(QoroEventFlag* flag,
                                         uint32_t flags,
                                         uint32_t options,
                                         QoroWait timeout) {
  qoro_check(!in_isr());
  qoro_check(flag != nullptr);
  qoro_check(flags < kEventFlagLimit);
  const BaseType_t wait_all = (options & QoroFlagWaitAll) != 0 ? pdTRUE : pdFALSE;
  const BaseType_t clear = (options & QoroFlagNoClear) != 0 ? pdFALSE : pdTRUE;
  uint32_t bits = xEventGroupWaitBits(handle_of(flag), flags, clear, wait_all, timeout);
  // Success is worked out again from the returned bits, because the value comes back also when the
  // wait times out.
  const bool satisfied = wait_all ? (bits & flags) == flags : (bits & flags) != 0;
  if (!satisfied) {
    // A zero time-out is a poll, and a failed poll is reported as a resource error rather than a
    // time-out.
    return timeout == 0 ? QoroFlagErrorResource : QoroFlagErrorTimeout;
  }
  // A completed wait, which by default has consumed the bits, tells the Out subscriber that the
  // group changed.
  qoro_event_loop_link_notify(&flag->event_loop_link, QoroEventLoopEventOut);
  return bits;
}
