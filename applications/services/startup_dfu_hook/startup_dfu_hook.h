/// The start-up firmware-update hook: when the Start button is held while the device boots and
/// the host link is not up, the status light first warns (orange blink, 3 s; releasing Start
/// aborts) and then shows the update mode (steady red) until the link comes into sync.
///
/// The hook runs once on the start-up thread after the services have started; the light
/// sequence runs on its own thread "StartupDfuHook", which ends with it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint32_t {
  StartupDfuHookFlagStartRelease = 1,
  StartupDfuHookFlagIntercomSync = 2,
  StartupDfuHookFlagAny = 3,
} StartupDfuHookFlag;

typedef enum : uint8_t {
  StartupDfuHookStateDfuWarn = 0,
  StartupDfuHookStateDfuEnter = 1,
  StartupDfuHookStateAbort = 2,
  StartupDfuHookStateExit = 3,
} StartupDfuHookState;

/// The start-up hook: asks the input service whether Start is held and, if so, starts the
/// hook's thread. Returns at once either way.
void startup_dfu_hook_on_system_start(void);

#ifdef __cplusplus
}
#endif
