// The thread list and CPU load.
#include "qoro/core/thread_list.h"

#include <FreeRTOS.h>
#include <core_cm4.h>
#include <stdlib.h>
#include <task.h>

#include <functional>
#include <new>
#include <unordered_map>
#include <vector>

#include "qoro/core/allocator.h"
#include "qoro/core/check.h"
#include "qoro/core/memmgr.h"
#include "qoro_hal/qoro_hal_interrupt.h"

using QoroThreadListItemArray =
    std::vector<QoroThreadListItem*, QoroAllocator<QoroThreadListItem*>>;
using QoroThreadListItemDict =
    std::unordered_map<QoroThread*,
                       QoroThreadListItem*,
                       std::hash<QoroThread*>,
                       std::equal_to<QoroThread*>,
                       QoroAllocator<std::pair<QoroThread* const, QoroThreadListItem*>>>;

// items keeps enumeration order for positional access; search finds a handle's item in constant
// time during a refresh. The runtime and ISR pairs hold the totals of the last two refreshes, and
// shares come from their differences.
struct QoroThreadList {
  QoroThreadListItemArray items;
  QoroThreadListItemDict search;
  uint32_t runtime_previous;
  uint32_t runtime_current;
  uint32_t isr_previous;
  uint32_t isr_current;
};

extern "C" QoroThreadList* qoro_thread_list_alloc(void) {
  // Placement new value-initialises the struct, so the four totals start at zero and both
  // containers start empty.
  return new (malloc(sizeof(QoroThreadList))) QoroThreadList();
}

extern "C" void qoro_thread_list_free(QoroThreadList* list) {
  qoro_check(list != nullptr);
  // Items come from malloc in get_or_insert, so they are released with free before the destructor
  // tears down the containers.
  for (QoroThreadListItem* item : list->items) {
    free(item);
  }
  list->~QoroThreadList();
  free(list);
}

extern "C" size_t qoro_thread_list_size(QoroThreadList* list) {
  qoro_check(list != nullptr);
  return list->items.size();
}

extern "C" QoroThreadListItem* qoro_thread_list_get_at(QoroThreadList* list, size_t position) {
  qoro_check(list != nullptr);
  qoro_check(position < list->items.size());
  return list->items[position];
}

extern "C" QoroThreadListItem* qoro_thread_list_get_or_insert(QoroThreadList* list,
                                                              QoroThread* thread) {
  qoro_check(list != nullptr);
  // An existing item is returned unchanged, so it keeps its counters and the next refresh can take
  // a difference.
  auto found = list->search.find(thread);
  if (found != list->search.end()) {
    return found->second;
  }
  auto* item = static_cast<QoroThreadListItem*>(malloc(sizeof(QoroThreadListItem)));
  item->thread = thread;
  list->items.push_back(item);
  list->search.emplace(thread, item);
  return item;
}

extern "C" bool qoro_thread_enumerate(QoroThreadList* list) {
  qoro_check(list != nullptr);
  qoro_check(__get_IPSR() == 0);
  // The scheduler stays suspended until processing ends, so the task count, the snapshot and the
  // drop of vanished tasks all see one set of tasks.
  vTaskSuspendAll();
  const uint32_t tick = xTaskGetTickCount();
  UBaseType_t count = uxTaskGetNumberOfTasks();
  auto* status = static_cast<TaskStatus_t*>(malloc(count * sizeof(TaskStatus_t)));
  uint32_t total_runtime = 0;
  // The count is replaced by the number of entries the kernel actually filled, and only those are
  // read below.
  count = uxTaskGetSystemState(status, count, &total_runtime);
  for (UBaseType_t i = 0; i < count; i++) {
    const TaskStatus_t& task = status[i];
    auto* thread = reinterpret_cast<QoroThread*>(task.xHandle);
    QoroThreadListItem* item = qoro_thread_list_get_or_insert(list, thread);
    item->thread = thread;
    item->app_id = qoro_thread_get_appid(task.xHandle);
    item->name = task.pcTaskName;
    item->priority = static_cast<uint8_t>(task.uxCurrentPriority);
    item->stack_address = reinterpret_cast<uint32_t>(task.pxStackBase);
    size_t heap = memmgr_heap_get_thread_memory(reinterpret_cast<uint32_t>(task.xHandle));
    item->heap = heap == 0xFFFFFFFFU ? 0 : heap;
    // pxEndOfStack addresses the last stack word, so 4 is added to count it. For example, base
    // 0x1000 and end 0x17FC give 0x800, which is 2048 bytes.
    item->stack_size = reinterpret_cast<uint32_t>(task.pxEndOfStack) -
                       reinterpret_cast<uint32_t>(task.pxStackBase) + 4;
    item->stack_min_free = qoro_thread_get_stack_space(task.xHandle);
    item->state = qoro_thread_state_name(task.eCurrentState);
    // The current value is shifted to previous before the new counter is stored, so each refresh
    // keeps exactly two samples.
    item->counter_previous = item->counter_current;
    item->counter_current = task.ulRunTimeCounter;
    // Every task seen in this refresh gets this tick; process() treats an item with an older tick
    // as a task that has ended.
    item->tick = tick;
  }
  free(status);
  qoro_thread_list_process(list, total_runtime, tick);
  (void)xTaskResumeAll();
  return true;
}

extern "C" void qoro_thread_list_process(QoroThreadList* list, uint32_t runtime, uint32_t tick) {
  qoro_check(list != nullptr);
  list->runtime_previous = list->runtime_current;
  list->runtime_current = runtime;
  list->isr_previous = list->isr_current;
  list->isr_current = qoro_hal_interrupt_get_time_in_isr_total();
  // Unsigned subtraction stays correct across one wrap of the 32-bit total.
  const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
  size_t kept = 0;
  for (QoroThreadListItem* item : list->items) {
    // Stale items are erased from the map and freed. Kept items are compacted to the front in
    // their original order.
    if (item->tick != tick) {
      list->search.erase(item->thread);
      free(item);
      continue;
    }
    const uint32_t delta = item->counter_current - item->counter_previous;
    // A zero counter on either side, or no elapsed total, gives no share; a task's first
    // appearance therefore reads 0.
    if (delta == 0 || item->counter_previous == 0 || item->counter_current == 0 ||
        runtime_delta == 0) {
      item->cpu = 0;
    } else {
      // For example, a delta of 300 against a total delta of 1200 gives 25 %.
      item->cpu = static_cast<float>(delta) / static_cast<float>(runtime_delta) * 100.0F;
      // A share above 200 % is taken as implausible and reported as 0.
      if (item->cpu > 200.0F) {
        item->cpu = 0;
      }
    }
    list->items[kept++] = item;
  }
  // Drops the tail slots left over by the removed items.
  list->items.resize(kept);
}

extern "C" float qoro_thread_list_get_isr_time(QoroThreadList* list) {
  qoro_check(list != nullptr);
  const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
  if (runtime_delta == 0) {
    return 0;
  }
  // A fraction, not a percent: 30 ISR units out of 1200 give 0.025.
  return static_cast<float>(list->isr_current - list->isr_previous) /
         static_cast<float>(runtime_delta);
}
