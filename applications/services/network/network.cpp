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
  QoroSemaphore* ready = qoro_semaphore_alloc(1, 0);
  tcpip_init(network_tcpip_init_done_callback, ready);
  qoro_check(qoro_semaphore_acquire(ready, QoroWaitForever) == QoroStatusOk);
  qoro_semaphore_free(ready);
  qoro_record_create(NETWORK_RECORD, nullptr);
}

extern "C" void network_init_current_thread(void* network) { (void)network; }
