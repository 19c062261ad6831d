// Event groups of the simulated kernel.

#include "kernel_i.h"

namespace sim_kernel {
namespace {

// The top 8 bits belong to the kernel; passing any of them to a set, clear or wait fails the
// assertion.
constexpr EventBits_t kReservedBits = 0xFF000000UL;

struct EventGroup : Object {
  EventBits_t bits = 0;
  WaitList waiters;  // in the order they started waiting
};

// Resolves a handle to its group state and asserts when the handle names no event group.
EventGroup* Get(Call& call, EventGroupHandle_t handle) {
  EventGroup* group = Lookup<EventGroup>(handle, Kind::kEventGroup);
  SIM_KASSERT(call, group != nullptr);
  return group;
}

// With bits 0x5 and wanted 0x3, the all test fails (0x1 != 0x3) while the any test holds (0x1 !=
// 0).
bool Satisfied(EventBits_t bits, EventBits_t wanted, bool all) {
  return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

// Each waiter is tested against the bits as set, before any clear-on-exit: clears gather in
// to_clear and apply after the loop. With 0x1 set and two waiters on 0x1, one of them clearing,
// both wake with 0x1 and the call returns 0.
EventBits_t SetBits(Call& call, EventGroup* group, EventBits_t set) {
  SIM_KASSERT(call, (set & kReservedBits) == 0);
  group->bits |= set;
  EventBits_t to_clear = 0;
  // The loop walks a snapshot, so it does not depend on how WakeTask changes the list.
  const std::vector<Task*> waiters = group->waiters.tasks();
  for (Task* task : waiters) {
    if (!Satisfied(group->bits, task->eg_wait_bits, task->eg_wait_all)) {
      continue;
    }
    task->eg_result = group->bits;
    task->eg_done = true;
    if (task->eg_clear) {
      to_clear |= task->eg_wait_bits;
    }
    WakeTask(task);
  }
  group->bits &= ~to_clear;
  return group->bits;
}

// Waiters are not woken here, since clearing bits can never satisfy a wait.
EventBits_t ClearBits(Call& call, EventGroup* group, EventBits_t clear) {
  SIM_KASSERT(call, (clear & kReservedBits) == 0);
  const EventBits_t before = group->bits;
  group->bits &= ~clear;
  return before;
}

}  // namespace
}  // namespace sim_kernel

using sim_kernel::Call;
using sim_kernel::EventGroup;

extern "C" {

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) {
  Call call;
  SIM_KASSERT(call, pxEventGroupBuffer != nullptr);
  // Creating twice on the same buffer fails the assertion; the new state is recorded in the
  // buffer's first word and in the kernel's object set.
  SIM_KASSERT(
      call,
      sim_kernel::Lookup<EventGroup>(pxEventGroupBuffer, sim_kernel::Kind::kEventGroup) == nullptr);
  auto* group = new EventGroup;
  group->kind = sim_kernel::Kind::kEventGroup;
  group->storage = pxEventGroupBuffer;
  pxEventGroupBuffer->pvSimState = group;
  sim_kernel::K().objects.insert(group);
  return reinterpret_cast<EventGroupHandle_t>(pxEventGroupBuffer);
}

EventBits_t xEventGroupWaitBits(EventGroupHandle_t xEventGroup,
                                const EventBits_t uxBitsToWaitFor,
                                const BaseType_t xClearOnExit,
                                const BaseType_t xWaitForAllBits,
                                TickType_t xTicksToWait) {
  Call call;
  EventGroup* group = sim_kernel::Get(call, xEventGroup);
  SIM_KASSERT(call, uxBitsToWaitFor != 0 && (uxBitsToWaitFor & sim_kernel::kReservedBits) == 0);
  sim_kernel::CheckMayBlock(call, xTicksToWait);
  const bool all = xWaitForAllBits != pdFALSE;
  const bool clear = xClearOnExit != pdFALSE;
  // A condition already met returns at once, clearing the wanted bits when asked; the result still
  // shows them.
  if (sim_kernel::Satisfied(group->bits, uxBitsToWaitFor, all)) {
    const EventBits_t result = group->bits;
    if (clear) {
      group->bits &= ~uxBitsToWaitFor;
    }
    return result;
  }
  // A zero timeout polls: it returns the current bits and clears nothing.
  if (xTicksToWait == 0) {
    return group->bits;
  }
  sim_kernel::Task* self = call.self;
  // The wait predicate reads eg_done, which only SetBits and vEventGroupDelete set, after storing
  // eg_result.
  self->eg_wait_bits = uxBitsToWaitFor;
  self->eg_wait_all = all;
  self->eg_clear = clear;
  self->eg_done = false;
  const bool done =
      sim_kernel::Wait(call, &group->waiters, sim_kernel::DeadlineIn(xTicksToWait), [self] {
        return self->eg_done;
      });
  if (done) {
    return self->eg_result;
  }
  // Timed out: the bits may have arrived meanwhile without a setter seeing this waiter.
  if (sim_kernel::Lookup<EventGroup>(xEventGroup, sim_kernel::Kind::kEventGroup) == nullptr) {
    return 0;
  }
  const EventBits_t result = group->bits;
  // On time-out, clearing also needs the condition met, as on the immediate path.
  if (clear && sim_kernel::Satisfied(result, uxBitsToWaitFor, all)) {
    group->bits &= ~uxBitsToWaitFor;
  }
  return result;
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet) {
  Call call;
  return sim_kernel::SetBits(call, sim_kernel::Get(call, xEventGroup), uxBitsToSet);
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) {
  Call call;
  return sim_kernel::ClearBits(call, sim_kernel::Get(call, xEventGroup), uxBitsToClear);
}

EventBits_t xEventGroupGetBits(EventGroupHandle_t xEventGroup) {
  Call call;
  return sim_kernel::Get(call, xEventGroup)->bits;
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup) {
  return xEventGroupGetBits(xEventGroup);
}

// Checks the handle and bits in a Call scope of their own, then defers the set to the timer task,
// which runs vEventGroupSetBitsCallback.
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t xEventGroup,
                                     const EventBits_t uxBitsToSet,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
  {
    Call call;
    sim_kernel::Get(call, xEventGroup);
    SIM_KASSERT(call, (uxBitsToSet & sim_kernel::kReservedBits) == 0);
  }
  return xTimerPendFunctionCallFromISR(
      vEventGroupSetBitsCallback, xEventGroup, uxBitsToSet, pxHigherPriorityTaskWoken);
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup,
                                       const EventBits_t uxBitsToClear) {
  {
    Call call;
    sim_kernel::Get(call, xEventGroup);
    SIM_KASSERT(call, (uxBitsToClear & sim_kernel::kReservedBits) == 0);
  }
  return xTimerPendFunctionCallFromISR(
      vEventGroupClearBitsCallback, xEventGroup, uxBitsToClear, nullptr);
}

void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet) {
  xEventGroupSetBits(static_cast<EventGroupHandle_t>(pvEventGroup), ulBitsToSet);
}

void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear) {
  xEventGroupClearBits(static_cast<EventGroupHandle_t>(pvEventGroup), ulBitsToClear);
}

// Waiters wake with eg_done set and result 0, so their waits end as completed and return 0; the
// state is then dropped from the object set and freed.
void vEventGroupDelete(EventGroupHandle_t xEventGroup) {
  Call call;
  EventGroup* group = sim_kernel::Get(call, xEventGroup);
  const std::vector<sim_kernel::Task*> waiters = group->waiters.tasks();
  for (sim_kernel::Task* task : waiters) {
    task->eg_result = 0;
    task->eg_done = true;
    sim_kernel::WakeTask(task);
  }
  sim_kernel::K().objects.erase(group);
  delete group;
}

}  // extern "C"
