/// A snapshot of every kernel task (runtime threads and the kernel's own) with name, application
/// id, priority, stack figures, heap held, state and the share of processor time it used since
/// the previous refresh, plus the share spent in interrupt handlers. The caller keeps one list
/// and refreshes it; CPU shares are differences between two refreshes. Thread-only.
///
/// In the simulation the stack figures are those of the host stack the task really runs on, and
/// a task's run time is its host thread's CPU time: on a multi-core host the shares may add up
/// to more than 100 %.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qoro/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  QoroThread* thread;  ///< the task handle
  const char* app_id;  ///< application id, "system" for tasks the runtime did not start
  const char* name;    ///< kernel task name
  uint8_t priority;    ///< current (possibly inherited) priority
  uint32_t stack_address;
  size_t heap;          ///< bytes held according to heap accounting (0 when not recorded)
  uint32_t stack_size;  ///< bytes
  uint32_t stack_min_free;
  const char* state;
  float cpu;  ///< percent of run time between the last two refreshes
  uint32_t counter_previous;
  uint32_t counter_current;
  uint32_t tick;
} QoroThreadListItem;

typedef struct QoroThreadList QoroThreadList;

QoroThreadList* qoro_thread_list_alloc(void);
/// Misuse: null.
void qoro_thread_list_free(QoroThreadList* list);
size_t qoro_thread_list_size(QoroThreadList* list);
/// Misuse: null, position not below the size.
QoroThreadListItem* qoro_thread_list_get_at(QoroThreadList* list, size_t position);
/// The item of `thread`, appended zero-filled if absent.
QoroThreadListItem* qoro_thread_list_get_or_insert(QoroThreadList* list, QoroThread* thread);
/// Refreshes the list. Misuse: null, interrupt context.
bool qoro_thread_enumerate(QoroThreadList* list);
/// Second half of a refresh: CPU shares from the counters, tasks gone since dropped.
void qoro_thread_list_process(QoroThreadList* list, uint32_t runtime, uint32_t tick);
/// Fraction (0..1) of run time spent in interrupt handlers between the last two refreshes.
float qoro_thread_list_get_isr_time(QoroThreadList* list);

#ifdef __cplusplus
}
#endif
