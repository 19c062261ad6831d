// The network start-up hook.
#include "services/network/network.h"

#include "lwip/tcpip.h"
#include "qoro/core/check.h"
#include "qoro/core/record.h"
#include "qoro/core/semaphore.h"

namespace {

// Runs in the TCP/IP thread once it is ready.
void network_tcpip_init_done_callback(void* context) {
  qoro_check(qoro_semaphore_release(static_cast<QoroSemaphore*>(context)) == QoroStatusOk);
}

}  // namespace

extern "C" void network_on_system_start(void) {
  // The semaphore is kept for the whole run: the TCP/IP thread still touches it inside
  // qoro_semaphore_release after the give has woken us, so freeing it here would let the next
  // allocation reuse memory that the release is about to read.
  QoroSemaphore* ready = qoro_semaphore_alloc(1, 0);
  tcpip_init(network_tcpip_init_done_callback, ready);
  qoro_check(qoro_semaphore_acquire(ready, QoroWaitForever) == QoroStatusOk);
  qoro_record_create(NETWORK_RECORD, nullptr);
}

extern "C" void network_init_current_thread(void* network) { (void)network; }
