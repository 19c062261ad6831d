// Services and hooks whose own modules have not landed yet. A pending service holds its thread
// (name, application id and stack as in the table) and waits for ever; a pending hook returns at
// once. Each entry moves to its service's folder when that service is built.
#include "qoro/core/kernel.h"
#include "services/services.h"

namespace {

int32_t wait_forever() {
  for (;;) {
    qoro_delay_tick(0xFFFFFFFFU);
  }
}

}  // namespace

extern "C" int32_t matter_srv(void*) { return wait_forever(); }
