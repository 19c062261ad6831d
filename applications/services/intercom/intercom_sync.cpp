// The sync exchange of the host link and the request pulse on the sync line.
#include "services/intercom/intercom_sync.h"

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"

namespace {

constexpr uint32_t kStepTimeoutMs = 1000;
constexpr uint32_t kTxTimeoutMs = 1000;
constexpr uint32_t kPulseUs = 10;

}  // namespace

extern "C" const IntercomSyncSequence intercom_sync_sequences[2] = {
    {0x55, 5, true},
    {0xAA, 1, false},
};

extern "C" void intercom_sync_request(const GpioPin* pin) {
  qoro_check(pin != nullptr);
  qoro_hal_gpio_init(pin, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
  qoro_hal_gpio_write_open_drain(pin, false);
  qoro_delay_us(kPulseUs);
  qoro_hal_gpio_write_open_drain(pin, true);
  qoro_hal_gpio_init(pin, GpioModeInput, GpioPullNo, GpioSpeedLow);
}

extern "C" bool intercom_sync_sequence(QoroHalSerialHandle* serial,
                                       const IntercomSyncSequence* sequence) {
  qoro_check(serial != nullptr);
  qoro_check(sequence != nullptr);
  uint32_t start = qoro_get_tick();
  bool send = true;
  for (;;) {
    if (qoro_get_tick() - start >= qoro_ms_to_ticks(kStepTimeoutMs)) {
      return false;
    }
    if (send) {
      if (qoro_hal_serial_tx(serial, &sequence->leader, 1, kTxTimeoutMs) != 1) {
        return false;
      }
      if (!qoro_hal_serial_tx_wait_complete(serial, kTxTimeoutMs)) {
        return false;
      }
      send = sequence->repeat_leader;
    }
    if (qoro_hal_serial_rx_available(serial) && qoro_hal_serial_rx(serial) == sequence->leader) {
      return true;
    }
    qoro_delay_tick(qoro_ms_to_ticks(sequence->interval));
  }
}

extern "C" bool intercom_sync_serial(QoroHalSerialHandle* serial) {
  qoro_check(serial != nullptr);
  for (const IntercomSyncSequence& sequence : intercom_sync_sequences) {
    if (!intercom_sync_sequence(serial, &sequence)) {
      return false;
    }
  }
  return true;
}
