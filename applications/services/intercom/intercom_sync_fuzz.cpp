// Fuzz target of the sync exchange's byte handling: the bytes of the input after the first
// arrive on USART0 (with RTS/CTS, as on the link) while intercom_sync_serial runs its steps. When
// the first byte is odd, the host's correct answer (0x55, then 0xAA) follows them. The exchange
// must succeed exactly when a 0x55 came and an 0xAA after it (every other byte is read and
// dropped), and fail otherwise, after its step time-out. Slow by nature (one byte every 5 ms):
// keep inputs short. Seed corpus: corpus/sync/ beside this file.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "qoro_hal/qoro_hal_serial.h"
#include "qoro_hal/qoro_hal_serial_control.h"
#include "services/intercom/intercom_sync.h"
#include "sim_uart.h"
#include "tests/fuzz/fuzz_runtime.h"

namespace {

constexpr uint32_t kUsart0 = 0;
constexpr uint32_t kBaudRate = 11250000;

QoroHalSerialHandle* serial() {
  static QoroHalSerialHandle* handle = [] {
    QoroHalSerialHandle* h = qoro_hal_serial_control_acquire(QoroHalSerialIdUsart0);
    qoro_hal_serial_init(h, kBaudRate);
    qoro_hal_serial_set_hw_flow_control(h, QoroHalSerialHwFlowControlRtsCts);
    return h;
  }();
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 33) {
    return 0;
  }
  std::vector<uint8_t> wire(data + 1, data + size);
  if ((data[0] & 1) != 0) {
    wire.push_back(0x55);
    wire.push_back(0xAA);
  }
  bool seen_55 = false;
  bool expected = false;
  for (uint8_t byte : wire) {
    expected = expected || (seen_55 && byte == 0xAA);
    seen_55 = seen_55 || byte == 0x55;
  }
  fuzz_hal_call([&] {
    QoroHalSerialHandle* port = serial();
    sim_uart_wire_discard_rx(kUsart0);
    qoro_hal_serial_clear(port, QoroHalSerialDirectionTxRx);
    if (sim_uart_feed_rx(kUsart0, wire.data(), wire.size()) != wire.size()) {
      __builtin_trap();
    }
    if (intercom_sync_serial(port) != expected) {
      __builtin_trap();
    }
  });
  return 0;
}
