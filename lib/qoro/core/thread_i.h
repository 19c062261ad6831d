// The thread object, shared with the thread list.
#pragma once

#include <FreeRTOS.h>
#include <task.h>

#include "qoro/core/string.h"
#include "qoro/core/thread.h"

// Output state of one thread: written bytes wait in buffer, and are handed to write_callback
// together with context.
struct QoroThreadStdout {
  QoroThreadStdoutWriteCallback write_callback;
  QoroString* buffer;
  void* context;
};

struct QoroThreadStdin {
  QoroThreadStdinReadCallback read_callback;
  QoroString* unread_buffer;
  void* context;
};

struct QoroThread {
  // Must stay the first member: thread_list.cpp casts a kernel task handle straight to
  // QoroThread*, which only works while the task's control block sits at the object's address.
  StaticTask_t container;
  StackType_t* stack_buffer;
  // Volatile because the thread, its starter and the reaper all change it (see thread.h) while
  // other threads read it.
  volatile QoroThreadState state;
  int32_t ret;
  QoroThreadCallback callback;
  void* context;
  QoroThreadStateCallback state_callback;
  void* state_context;
  QoroThreadSignalCallback signal_callback;
  void* signal_context;
  char* name;
  char* appid;
  uint8_t priority;
  size_t stack_size;
  size_t heap_size;
  QoroThreadStdout output;
  QoroThreadStdin input;
  bool is_service;
  bool heap_trace_enabled;
};

// Slots of the kernel task this runtime uses.
constexpr BaseType_t kQoroThreadTlsSlot = 2;
constexpr UBaseType_t kQoroThreadFlagsNotifySlot = 1;
