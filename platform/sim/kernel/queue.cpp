// Queues, semaphores and mutexes of the simulated kernel.

#include <string.h>

#include <algorithm>

#include "kernel_i.h"

namespace sim_kernel {
namespace {

// One record serves queues, semaphores and mutexes; items live in a ring at data, from read to
// read + count - 1, taken modulo length.
struct Queue : Object {
  // For mutexes count means 1 when free and 0 when held.
  uint8_t type = queueQUEUE_TYPE_BASE;
  UBaseType_t length = 0;
  UBaseType_t item_size = 0;
  uint8_t* data = nullptr;  // the caller's storage area
  UBaseType_t count = 0;
  UBaseType_t read = 0;    // index of the oldest item
  Task* holder = nullptr;  // mutexes: the task holding it (null: a thread that is no task)
  // The nesting depth of a recursive mutex; it is released when this falls back to 0.
  UBaseType_t recursion = 0;
  // Tasks waiting for space (senders) and for an item (receivers).
  WaitList senders;
  WaitList receivers;
};

bool IsMutex(const Queue* queue) {
  return queue->type == queueQUEUE_TYPE_MUTEX || queue->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

// A handle that names no live queue, null included, fails the kernel assertion.
Queue* Get(Call& call, QueueHandle_t handle) {
  Queue* queue = Lookup<Queue>(handle, Kind::kQueue);
  SIM_KASSERT(call, queue != nullptr);
  return queue;
}

// The kernel state lives on the heap, linked from the caller's StaticQueue_t through pvSimState;
// the handle is the address of that buffer.
QueueHandle_t Create(UBaseType_t length,
                     UBaseType_t item_size,
                     uint8_t* storage,
                     StaticQueue_t* buffer,
                     uint8_t type,
                     UBaseType_t initial_count) {
  Call call;
  SIM_KASSERT(call, length > 0 && buffer != nullptr);
  // Zero-size items go with no storage: semaphores and mutexes carry only a count.
  SIM_KASSERT(call, (item_size == 0) == (storage == nullptr));
  // Creating over a buffer that already holds a live queue is refused.
  SIM_KASSERT(call, Lookup<Queue>(buffer, Kind::kQueue) == nullptr);  // not a live queue
  auto* queue = new Queue;
  queue->kind = Kind::kQueue;
  queue->storage = buffer;
  queue->type = type;
  queue->length = length;
  queue->item_size = item_size;
  queue->data = storage;
  // The initial count is 1 for a free mutex, the given count for a counting semaphore and 0 for a
  // queue.
  queue->count = initial_count;
  buffer->pvSimState = queue;
  K().objects.insert(queue);
  return reinterpret_cast<QueueHandle_t>(buffer);
}

uint8_t* Slot(Queue* queue, UBaseType_t index) {
  // The index is reduced modulo length, so callers may pass read + count; e.g. with length 4, read
  // 3 and count 2 the next slot is 5 % 4 = 1.
  return queue->data + (index % queue->length) * queue->item_size;
}

void CopyIn(Queue* queue, const void* item, BaseType_t position) {
  // Zero-size items have no slots, so only the count changes.
  if (queue->item_size == 0) {
    queue->count++;
    return;
  }
  // Overwriting replaces the item at read and leaves count unchanged; on an empty queue it falls
  // through and becomes an ordinary send to the back.
  if (position == queueOVERWRITE && queue->count > 0) {
    memcpy(Slot(queue, queue->read), item, queue->item_size);
    return;
  }
  if (position == queueSEND_TO_FRONT) {
    // read steps back one place, wrapping round: with length 4, read 0 becomes 3.
    queue->read = (queue->read + queue->length - 1) % queue->length;
    memcpy(Slot(queue, queue->read), item, queue->item_size);
  } else {
    memcpy(Slot(queue, queue->read + queue->count), item, queue->item_size);
  }
  queue->count++;
}

void CopyOut(Queue* queue, void* buffer, bool remove) {
  // A null buffer skips the copy and only the count changes.
  if (queue->item_size > 0 && buffer != nullptr) {
    memcpy(buffer, Slot(queue, queue->read), queue->item_size);
  }
  if (!remove) {
    return;
  }
  // read is not moved for zero-size items, as there are no slots.
  if (queue->item_size > 0) {
    queue->read = (queue->read + 1) % queue->length;
  }
  queue->count--;
}

// The caller takes a free mutex.
void TakeMutex(Queue* queue, Task* self) {
  // A count of 0 marks the mutex as held; a holder that is not a task has no counter to raise.
  queue->count = 0;
  queue->holder = self;
  if (self != nullptr) {
    self->mutexes_held++;
  }
}

// The holder gives the mutex back; its priority returns to base once it holds no mutex.
void ReleaseMutex(Queue* queue) {
  Task* holder = queue->holder;
  queue->holder = nullptr;
  queue->recursion = 0;
  queue->count = 1;
  // The priority goes back to base only when the last mutex held is released.
  if (holder != nullptr && holder->mutexes_held > 0) {
    holder->mutexes_held--;
    if (holder->mutexes_held == 0) {
      holder->priority = holder->base_priority;
    }
  }
}

// A waiter gave up on a mutex: the holder keeps only what the remaining waiters justify.
void DisinheritAfterTimeout(Queue* queue) {
  Task* holder = queue->holder;
  // Acts only when the holder holds just this one mutex; otherwise its priority is left as it is.
  if (holder == nullptr || holder->mutexes_held != 1) {
    return;
  }
  UBaseType_t priority = holder->base_priority;
  // The priority is base, or the highest remaining waiter if that is higher; e.g. base 3 and a
  // waiter at 5 gives 5, and with no waiter 3.
  if (const Task* waiter = queue->receivers.Highest(); waiter != nullptr) {
    priority = std::max(priority, waiter->priority);
  }
  holder->priority = priority;
}

bool HasSpace(const Queue* queue, BaseType_t position) {
  // An overwrite always has room.
  return queue->count < queue->length || position == queueOVERWRITE;
}

// Only ever sets pdTRUE and never clears it, so a caller's flag collects across calls.
void SetWoken(BaseType_t* woken, bool did) {
  if (did && woken != nullptr) {
    *woken = pdTRUE;
  }
}

// Shared by receive, peek and semaphore take; remove chooses whether the item leaves the queue.
BaseType_t Receive(QueueHandle_t handle, void* buffer, TickType_t ticks, bool remove) {
  Call call;
  Queue* queue = Get(call, handle);
  SIM_KASSERT(call, buffer != nullptr || queue->item_size == 0);
  // Called before the count is looked at, so its check applies whether or not the call would
  // actually wait.
  CheckMayBlock(call, ticks);
  const bool mutex = IsMutex(queue);
  if (queue->count == 0) {
    if (ticks == 0) {
      return errQUEUE_EMPTY;
    }
    if (mutex) {
      // The holder's priority is raised before the caller waits behind it.
      InheritPriority(queue->holder, call.self);
    }
    // Waits until the predicate holds or the deadline passes; false means a time-out.
    const bool got =
        Wait(call, &queue->receivers, DeadlineIn(ticks), [queue] { return queue->count > 0; });
    if (!got) {
      if (mutex) {
        DisinheritAfterTimeout(queue);
      }
      return errQUEUE_EMPTY;
    }
  }
  // Taking a mutex copies nothing; it only records the new holder.
  if (mutex) {
    TakeMutex(queue, call.self);
    return pdPASS;
  }
  CopyOut(queue, buffer, remove);
  if (remove) {
    // Removing an item frees one place, so one sender is woken.
    queue->senders.WakeHighest();
  } else if (queue->count > 0) {
    queue->receivers.WakeHighest();  // the item is still there for the next reader
  }
  return pdPASS;
}

}  // namespace
}  // namespace sim_kernel

using sim_kernel::Call;
using sim_kernel::Queue;

extern "C" {

QueueHandle_t xQueueGenericCreateStatic(const UBaseType_t uxQueueLength,
                                        const UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage,
                                        StaticQueue_t* pxStaticQueue,
                                        const uint8_t ucQueueType) {
  return sim_kernel::Create(
      uxQueueLength, uxItemSize, pucQueueStorage, pxStaticQueue, ucQueueType, 0);
}

QueueHandle_t xQueueCreateMutexStatic(const uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) {
  // A mutex is a queue of length 1 with no items, created free (count 1).
  return sim_kernel::Create(1, 0, nullptr, pxStaticQueue, ucQueueType, 1);
}

QueueHandle_t xQueueCreateCountingSemaphoreStatic(const UBaseType_t uxMaxCount,
                                                  const UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue) {
  // A start count above the maximum fails the kernel assertion.
  if (uxInitialCount > uxMaxCount) {
    Call call;
    SIM_KASSERT(call, false);
  }
  return sim_kernel::Create(
      uxMaxCount, 0, nullptr, pxStaticQueue, queueQUEUE_TYPE_COUNTING_SEMAPHORE, uxInitialCount);
}

BaseType_t xQueueGenericSend(QueueHandle_t xQueue,
                             const void* const pvItemToQueue,
                             TickType_t xTicksToWait,
                             const BaseType_t xCopyPosition) {
  Call call;
  Queue* queue = sim_kernel::Get(call, xQueue);
  SIM_KASSERT(call, pvItemToQueue != nullptr || queue->item_size == 0);
  // Overwriting is allowed only on queues of length 1.
  SIM_KASSERT(call, xCopyPosition != queueOVERWRITE || queue->length == 1);
  sim_kernel::CheckMayBlock(call, xTicksToWait);
  if (sim_kernel::IsMutex(queue)) {
    // A count above 0 means the mutex is free, so there is nothing to give.
    if (queue->count > 0) {
      return pdFAIL;  // nobody holds it
    }
    SIM_KASSERT(call, queue->holder == call.self);  // only the holder may give it
    sim_kernel::ReleaseMutex(queue);
    // One waiter is woken; it takes the mutex through its own Receive.
    queue->receivers.WakeHighest();
    return pdPASS;
  }
  if (!sim_kernel::HasSpace(queue, xCopyPosition)) {
    if (xTicksToWait == 0) {
      return errQUEUE_FULL;
    }
    const bool got = sim_kernel::Wait(
        call, &queue->senders, sim_kernel::DeadlineIn(xTicksToWait), [queue, xCopyPosition] {
          return sim_kernel::HasSpace(queue, xCopyPosition);
        });
    if (!got) {
      return errQUEUE_FULL;
    }
  }
  sim_kernel::CopyIn(queue, pvItemToQueue, xCopyPosition);
  // The new item can wake one receiver.
  queue->receivers.WakeHighest();
  return pdPASS;
}

BaseType_t xQueueGenericSendFromISR(QueueHandle_t xQueue,
                                    const void* const pvItemToQueue,
                                    BaseType_t* const pxHigherPriorityTaskWoken,
                                    const BaseType_t xCopyPosition) {
  Call call;
  Queue* queue = sim_kernel::Get(call, xQueue);
  // Mutexes cannot be given from a handler through this path.
  SIM_KASSERT(call, !sim_kernel::IsMutex(queue));
  SIM_KASSERT(call, pvItemToQueue != nullptr || queue->item_size == 0);
  SIM_KASSERT(call, xCopyPosition != queueOVERWRITE || queue->length == 1);
  // A handler never waits; a full queue fails at once.
  if (!sim_kernel::HasSpace(queue, xCopyPosition)) {
    return errQUEUE_FULL;
  }
  sim_kernel::CopyIn(queue, pvItemToQueue, xCopyPosition);
  sim_kernel::SetWoken(pxHigherPriorityTaskWoken, queue->receivers.WakeHighest());
  return pdPASS;
}

BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* const pxHigherPriorityTaskWoken) {
  // Gives send no item, so the assertion above admits them only on queues of zero-size items.
  return xQueueGenericSendFromISR(xQueue, nullptr, pxHigherPriorityTaskWoken, queueSEND_TO_BACK);
}

BaseType_t xQueueReceive(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) {
  return sim_kernel::Receive(xQueue, pvBuffer, xTicksToWait, true);
}

BaseType_t xQueuePeek(QueueHandle_t xQueue, void* const pvBuffer, TickType_t xTicksToWait) {
  return sim_kernel::Receive(xQueue, pvBuffer, xTicksToWait, false);
}

BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait) {
  return sim_kernel::Receive(xQueue, nullptr, xTicksToWait, true);
}

BaseType_t xQueuePeekFromISR(QueueHandle_t xQueue, void* const pvBuffer) {
  Call call;
  Queue* queue = sim_kernel::Get(call, xQueue);
  if (queue->count == 0) {
    return errQUEUE_EMPTY;
  }
  // The item stays in the queue, so no sender is woken.
  sim_kernel::CopyOut(queue, pvBuffer, false);
  return pdPASS;
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue,
                                void* const pvBuffer,
                                BaseType_t* const pxHigherPriorityTaskWoken) {
  Call call;
  Queue* queue = sim_kernel::Get(call, xQueue);
  SIM_KASSERT(call, !sim_kernel::IsMutex(queue));
  if (queue->count == 0) {
    return errQUEUE_EMPTY;
  }
  sim_kernel::CopyOut(queue, pvBuffer, true);
  sim_kernel::SetWoken(pxHigherPriorityTaskWoken, queue->senders.WakeHighest());
  return pdPASS;
}

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait) {
  {
    Call call;
    Queue* queue = sim_kernel::Get(call, xMutex);
    SIM_KASSERT(call, queue->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    // A holder taking the mutex again only deepens the nesting.
    if (queue->count == 0 && queue->holder == call.self) {
      queue->recursion++;
      return pdPASS;
    }
  }
  const BaseType_t taken = xQueueSemaphoreTake(xMutex, xTicksToWait);
  if (taken == pdPASS) {
    Call call;
    // A fresh take starts the nesting at 1.
    sim_kernel::Get(call, xMutex)->recursion = 1;
  }
  return taken;
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex) {
  Call call;
  Queue* queue = sim_kernel::Get(call, xMutex);
  SIM_KASSERT(call, queue->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
  // Fails if the mutex is free or held by another caller.
  if (queue->count > 0 || queue->holder != call.self) {
    return pdFAIL;
  }
  queue->recursion--;
  // Released only when the depth reaches 0: take, take, give, give releases on the second give.
  if (queue->recursion == 0) {
    sim_kernel::ReleaseMutex(queue);
    queue->receivers.WakeHighest();
  }
  return pdPASS;
}

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore) {
  Call call;
  Queue* queue = sim_kernel::Get(call, xSemaphore);
  // Returns null for anything that is not a mutex, or for a mutex that is free.
  if (!sim_kernel::IsMutex(queue) || queue->count > 0) {
    return nullptr;
  }
  return sim_kernel::HandleOf(queue->holder);
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore) {
  return xQueueGetMutexHolder(xSemaphore);
}

UBaseType_t uxQueueMessagesWaiting(const QueueHandle_t xQueue) {
  Call call;
  return sim_kernel::Get(call, xQueue)->count;
}

UBaseType_t uxQueueMessagesWaitingFromISR(const QueueHandle_t xQueue) {
  return uxQueueMessagesWaiting(xQueue);
}

UBaseType_t uxQueueSpacesAvailable(const QueueHandle_t xQueue) {
  Call call;
  const Queue* queue = sim_kernel::Get(call, xQueue);
  return queue->length - queue->count;
}

BaseType_t xQueueIsQueueEmptyFromISR(const QueueHandle_t xQueue) {
  return uxQueueMessagesWaiting(xQueue) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xQueueIsQueueFullFromISR(const QueueHandle_t xQueue) {
  return uxQueueSpacesAvailable(xQueue) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue) {
  (void)xNewQueue;
  Call call;
  Queue* queue = sim_kernel::Get(call, xQueue);
  // Resetting a mutex changes nothing and still reports pdPASS.
  if (sim_kernel::IsMutex(queue)) {
    return pdPASS;
  }
  queue->count = 0;
  queue->read = 0;
  // Emptying the queue wakes one waiting sender.
  queue->senders.WakeHighest();
  return pdPASS;
}

void vQueueDelete(QueueHandle_t xQueue) {
  Call call;
  Queue* queue = sim_kernel::Get(call, xQueue);
  // Deleting a queue that tasks are still waiting on fails the kernel assertion.
  SIM_KASSERT(call, queue->senders.empty() && queue->receivers.empty());
  // Once it is out of the object set, later lookups of this handle fail.
  sim_kernel::K().objects.erase(queue);
  delete queue;
}

}  // extern "C"
