/// The service table and the start-up hooks: the long-lived services the start-up thread starts,
/// in table order, and the hooks it then runs, each to completion, on its own thread.
#pragma once

#include <stddef.h>

#include "qoro/core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  QoroThreadCallback app;  ///< the service's thread body; it must never return
  const char* name;        ///< thread name
  const char* appid;       ///< application id given to the thread
  size_t stack_size;       ///< bytes
} VantorInternalApplication;

typedef void (*VantorInternalOnStartHook)(void);

extern const VantorInternalApplication VANTOR_SERVICES[];
extern const size_t VANTOR_SERVICES_COUNT;
extern const VantorInternalOnStartHook VANTOR_ON_SYSTEM_START[];
extern const size_t VANTOR_ON_SYSTEM_START_COUNT;

/// Starts every service of the table and runs the start-up hooks; returns after the last hook.
void vantor_init_services(void);
/// Body of the start-up thread "Init".
int32_t init_task(void* context);

#ifdef __cplusplus
}
#endif
