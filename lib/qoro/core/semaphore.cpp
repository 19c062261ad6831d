// Binary and counting semaphores over the kernel's static semaphores.
#include "qoro/core/semaphore.h"

#include <FreeRTOS.h>
#include <core_cm4.h>
#include <semphr.h>
#include <stdlib.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel_objects_i.h"

// The kernel semaphore lives inside the struct, so one malloc holds both and the container's
// address is the kernel handle.
struct QoroSemaphore {
  StaticSemaphore_t container;
  QoroEventLoopLink event_loop_link;
};

using qoro_internal::in_isr;

namespace {

SemaphoreHandle_t handle_of(QoroSemaphore* semaphore) {
  return reinterpret_cast<SemaphoreHandle_t>(&semaphore->container);
}

// Returns the link through which event loops watching this semaphore are notified.
QoroEventLoopLink* semaphore_get_link(void* object) {
  qoro_assert(object != nullptr);
  return &static_cast<QoroSemaphore*>(object)->event_loop_link;
}

// In is true while a take would succeed at once, Out while a give would; any other event crashes.
bool semaphore_get_level(void* object, QoroEventLoopEvent event) {
  auto* semaphore = static_cast<QoroSemaphore*>(object);
  if (event == QoroEventLoopEventIn) {
    return qoro_semaphore_get_count(semaphore) > 0;
  }
  qoro_check(event == QoroEventLoopEventOut);
  return qoro_semaphore_get_space(semaphore) > 0;
}

}  // namespace

const QoroEventLoopContract qoro_semaphore_event_loop_contract = {
    .get_link = semaphore_get_link,
    .get_level = semaphore_get_level,
};

// A binary semaphore is created empty, so an initial count of 1 needs one give, while a counting
// one takes both counts at creation: (1, 1) builds a binary semaphore and gives it once, and (3,
// 1) builds a counting semaphore holding 1 of 3.
extern "C" QoroSemaphore* qoro_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
  qoro_check(!in_isr());
  qoro_check(max_count != 0 && max_count >= initial_count);
  auto* semaphore = static_cast<QoroSemaphore*>(malloc(sizeof(QoroSemaphore)));
  if (max_count == 1) {
    qoro_check(xSemaphoreCreateBinaryStatic(&semaphore->container) != nullptr);
    if (initial_count == 1) {
      qoro_check(xSemaphoreGive(handle_of(semaphore)) == pdTRUE);
    }
    return semaphore;
  }
  qoro_check(xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container) !=
             nullptr);
  return semaphore;
}

// Crashes while an event loop still holds either link item, since the memory is about to go.
extern "C" void qoro_semaphore_free(QoroSemaphore* semaphore) {
  qoro_check(semaphore != nullptr);
  qoro_check(!in_isr());
  qoro_check(semaphore->event_loop_link.item_in == nullptr &&
             semaphore->event_loop_link.item_out == nullptr);
  vSemaphoreDelete(handle_of(semaphore));
  free(semaphore);
}

extern "C" QoroStatus qoro_semaphore_acquire(QoroSemaphore* semaphore, QoroWait timeout) {
  qoro_check(semaphore != nullptr);
  if (in_isr()) {
    // An interrupt cannot block, so any wait is refused before the semaphore is touched.
    if (timeout != 0) {
      return QoroStatusErrorParameter;
    }
    BaseType_t woken = pdFALSE;
    if (xSemaphoreTakeFromISR(handle_of(semaphore), &woken) != pdTRUE) {
      return QoroStatusErrorResource;
    }
    // A take frees one slot, so watchers of Out are told.
    qoro_event_loop_link_notify(&semaphore->event_loop_link, QoroEventLoopEventOut);
    // If the take woke a task of higher priority, this switches to it as the interrupt returns.
    portYIELD_FROM_ISR(woken);
    return QoroStatusOk;
  }
  // In a thread the wait is passed to the kernel, and a failure becomes a status through the
  // time-out, as in the mutex.
  if (xSemaphoreTake(handle_of(semaphore), timeout) != pdTRUE) {
    return qoro_internal::timeout_status(timeout);
  }
  qoro_event_loop_link_notify(&semaphore->event_loop_link, QoroEventLoopEventOut);
  return QoroStatusOk;
}

extern "C" QoroStatus qoro_semaphore_release(QoroSemaphore* semaphore) {
  qoro_check(semaphore != nullptr);
  if (in_isr()) {
    BaseType_t woken = pdFALSE;
    // Fails at the maximum count; only a successful give tells In watchers.
    if (xSemaphoreGiveFromISR(handle_of(semaphore), &woken) != pdTRUE) {
      return QoroStatusErrorResource;
    }
    qoro_event_loop_link_notify(&semaphore->event_loop_link, QoroEventLoopEventIn);
    portYIELD_FROM_ISR(woken);
    return QoroStatusOk;
  }
  // A thread waiting for the semaphore may free it as soon as it runs again (a request's `done`
  // semaphore, for one), so the give and the loop's notification happen in one critical section:
  // the woken thread runs only after both, and the semaphore is not touched after them. A loop
  // that subscribes meanwhile sees either the notification or the new count.
  __QoroCriticalInfo info = __qoro_critical_enter();
  const bool given = xSemaphoreGive(handle_of(semaphore)) == pdTRUE;
  if (given) {
    qoro_event_loop_link_notify(&semaphore->event_loop_link, QoroEventLoopEventIn);
  }
  __qoro_critical_exit(info);
  return given ? QoroStatusOk : QoroStatusErrorResource;
}

extern "C" uint32_t qoro_semaphore_get_count(QoroSemaphore* semaphore) {
  qoro_check(semaphore != nullptr);
  return uxSemaphoreGetCount(handle_of(semaphore));
}

// A kernel semaphore is a queue of items with no payload, so its free slots are the maximum minus
// the count: with maximum 3 and count 1 this returns 2. In an interrupt or masked context the read
// goes through the interrupt-safe critical section.
extern "C" uint32_t qoro_semaphore_get_space(QoroSemaphore* semaphore) {
  qoro_check(semaphore != nullptr);
  if (qoro_kernel_is_irq_or_masked()) {
    UBaseType_t saved = taskENTER_CRITICAL_FROM_ISR();
    uint32_t space = uxQueueSpacesAvailable(handle_of(semaphore));
    taskEXIT_CRITICAL_FROM_ISR(saved);
    return space;
  }
  return uxQueueSpacesAvailable(handle_of(semaphore));
}
