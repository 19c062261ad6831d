// Test program entry: application hooks, the configuration assertion and the scheduler thread.

#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "kernel_test_util.h"

extern "C" {

// The message is what the death tests match, and _exit ends the process at once with status 3,
// without running exit handlers or destructors.
void qoro_crash_kernel_assert(void) {
  fprintf(stderr, "kernel assertion failed\n");
  fflush(stderr);
  _exit(3);
}

// The kernel takes the idle task's TCB and stack from this static storage, which lasts as long as
// the program.
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* depth) {
  static StaticTask_t idle_tcb;
  static StackType_t idle_stack[configIDLE_TASK_STACK_DEPTH];
  *tcb = &idle_tcb;
  *stack = idle_stack;
  *depth = configIDLE_TASK_STACK_DEPTH;
}

// Same as the idle task, for the timer-service task.
void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* depth) {
  static StaticTask_t timer_tcb;
  static StackType_t timer_stack[configTIMER_TASK_STACK_DEPTH];
  *tcb = &timer_tcb;
  *stack = timer_stack;
  *depth = configTIMER_TASK_STACK_DEPTH;
}

}  // extern "C"

namespace kernel_test {
namespace {

// Per-task storage: the TCB the handle points to, the stack and the body to run.
struct TaskMemory {
  StaticTask_t tcb;
  std::unique_ptr<StackType_t[]> stack;
  std::function<void()> body;
};

void TaskEntry(void* arg) {
  auto* memory = static_cast<TaskMemory*>(arg);
  memory->body();
  // The closure and what it captured, such as shared events, are released before the task deletes
  // itself.
  memory->body = nullptr;
  vTaskDelete(nullptr);
}

}  // namespace

TaskHandle_t Spawn(const char* name,
                   UBaseType_t priority,
                   std::function<void()> body,
                   uint32_t stack_words) {
  auto* memory = new TaskMemory;  // lives for the whole program
  // stack_words counts StackType_t words, not bytes.
  memory->stack.reset(new StackType_t[stack_words]);
  memory->body = std::move(body);
  return xTaskCreateStatic(
      TaskEntry, name, stack_words, memory, priority, memory->stack.get(), &memory->tcb);
}

bool RunInTask(std::function<void()> body, UBaseType_t priority) {
  auto done = std::make_shared<Event>();
  // done is shared so that it outlives RunInTask if the wait hits the deadline while the task is
  // still running.
  Spawn("test", priority, [body = std::move(body), done] {
    body();
    done->Set();
  });
  return done->Wait();
}

bool WaitForState(TaskHandle_t task, eTaskState state) {
  return wait_until([&] { return eTaskGetState(task) == state; });
}

}  // namespace kernel_test

int main(int argc, char** argv) {
  // The threadsafe style runs each death test in a new run of the program, so the child goes
  // through main and starts its own scheduler.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  testing::InitGoogleTest(&argc, argv);
  // The scheduler runs on a detached host thread for the whole program.
  std::thread([] { vTaskStartScheduler(); }).detach();
  // Tests begin only once the scheduler reports that it is running.
  if (!wait_until([] { return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING; })) {
    fprintf(stderr, "scheduler did not start\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
