/// The platform-independent half of the platform manager (GenericPlatformManagerImpl, as the
/// Matter SDK names it): the list of application event handlers, the generic start-up of the
/// device layer and the dispatch of events. A platform's PlatformManagerImpl derives from it
/// (through its own loop template) and supplies the queue, the lock and the loop.
#pragma once

#include <stdint.h>

#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/ConnectivityManager.h"
#include "matter/platform/PlatformManager.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ImplClass>
class GenericPlatformManagerImpl {
 public:
  /// Entropy, the system layer, the configuration manager, the UDP end points and the
  /// connectivity manager, in that order; the first failure is logged and returned.
  CHIP_ERROR _InitChipStack() {
    CHIP_ERROR err = InitEntropy();
    if (err != CHIP_NO_ERROR) {
      ChipLogError(DeviceLayer, "Entropy initialization failed: %s", err.Format());
      return err;
    }
    err = SystemLayer().Init();
    if (err != CHIP_NO_ERROR) {
      ChipLogError(DeviceLayer, "SystemLayer initialization failed: %s", err.Format());
      return err;
    }
    err = ConfigurationMgr().Init();
    if (err != CHIP_NO_ERROR) {
      ChipLogError(DeviceLayer, "Configuration Manager initialization failed: %s", err.Format());
      return err;
    }
    err = UDPEndPointManager()->Init(SystemLayer());
    if (err != CHIP_NO_ERROR) {
      ChipLogError(DeviceLayer, "UDP initialization failed: %s", err.Format());
      return err;
    }
    err = ConnectivityMgr().Init();
    if (err != CHIP_NO_ERROR) {
      ChipLogError(DeviceLayer, "Connectivity Manager initialization failed: %s", err.Format());
      return err;
    }
    return CHIP_NO_ERROR;
  }

  CHIP_ERROR _AddEventHandler(PlatformManager::EventHandlerFunct handler, intptr_t arg) {
    for (AppEventHandler* entry = mAppEventHandlerList; entry != nullptr; entry = entry->Next) {
      if (entry->Handler == handler && entry->Arg == arg) {
        return CHIP_NO_ERROR;
      }
    }
    auto* entry = Platform::New<AppEventHandler>();
    VerifyOrReturnError(entry != nullptr, CHIP_ERROR_NO_MEMORY);
    entry->Next = mAppEventHandlerList;
    entry->Handler = handler;
    entry->Arg = arg;
    mAppEventHandlerList = entry;
    return CHIP_NO_ERROR;
  }

  void _RemoveEventHandler(PlatformManager::EventHandlerFunct handler, intptr_t arg) {
    AppEventHandler** link = &mAppEventHandlerList;
    while (*link != nullptr) {
      AppEventHandler* entry = *link;
      if (entry->Handler == handler && entry->Arg == arg) {
        *link = entry->Next;
        Platform::Delete(entry);
      } else {
        link = &entry->Next;
      }
    }
  }

  void _HandleServerShuttingDown() {}

  /// The loop's own events are carried out; any other goes to the device layer and, when
  /// public, to the application's handlers in list order.
  void _DispatchEvent(const ChipDeviceEvent* event) {
    switch (event->Type) {
      case DeviceEventType::kNoOp:
        break;
      case DeviceEventType::kCallWorkFunction:
        event->CallWorkFunct.WorkFunct(event->CallWorkFunct.Arg);
        break;
      case DeviceEventType::kChipLambdaEvent:
        event->LambdaEvent();
        break;
      default:
        ConnectivityMgr().OnPlatformEvent(event);
        if (event->IsPublic()) {
          DispatchEventToApplication(event);
        }
        break;
    }
  }

 protected:
  struct AppEventHandler {
    AppEventHandler* Next;
    PlatformManager::EventHandlerFunct Handler;
    intptr_t Arg;
  };

  AppEventHandler* mAppEventHandlerList = nullptr;

  void DispatchEventToApplication(const ChipDeviceEvent* event) {
    AppEventHandler* entry = mAppEventHandlerList;
    while (entry != nullptr) {
      // A handler may remove itself.
      AppEventHandler* next = entry->Next;
      entry->Handler(event, entry->Arg);
      entry = next;
    }
  }

  /// Checks that the random source answers before anything draws from it.
  static CHIP_ERROR InitEntropy() {
    uint8_t probe[4];
    return Crypto::DRBG_get_bytes(probe, sizeof(probe));
  }

  ImplClass* Impl() { return static_cast<ImplClass*>(this); }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
