// The sync exchange of the host link and the request pulse on the sync line.
#include "services/intercom/intercom_sync.h"

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"

namespace {

constexpr uint32_t kStepTimeoutMs = 1000;
constexpr uint32_t kTxTimeoutMs = 1000;
constexpr uint32_t kPulseUs = 10;
constexpr uint32_t kDrainQuietMs = 2;
constexpr uint32_t kDrainLimitMs = 1000;
// The receive FIFO (16 bytes) fills in 14 µs at 11.25 Mbaud; RTS holds the peer while it is
// full, so polling a little slower loses nothing and still drains at nearly the line's speed.
constexpr uint32_t kDrainPollUs = 20;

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

extern "C" size_t intercom_sync_drain(QoroHalSerialHandle* serial) {
  qoro_check(serial != nullptr);
  const uint32_t start = qoro_get_tick();
  uint32_t quiet_since = start;
  size_t dropped = 0;
  for (;;) {
    const uint32_t now = qoro_get_tick();
    if (now - start >= qoro_ms_to_ticks(kDrainLimitMs)) {
      return dropped;
    }
    if (qoro_hal_serial_rx_available(serial)) {
      qoro_hal_serial_rx(serial);
      dropped++;
      quiet_since = now;
      continue;
    }
    // One tick more than the quiet time: the first tick may be almost over already.
    if (now - quiet_since > qoro_ms_to_ticks(kDrainQuietMs)) {
      return dropped;
    }
    qoro_delay_us(kDrainPollUs);
  }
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
    // Everything that waits is looked at, up to the leader: bytes the peer sent before it knew
    // of this sync (frames it wrote into a dead link, held back by RTS) then flow through at the
    // line's speed instead of one byte a poll. What follows the leader stays for the next step.
    while (qoro_hal_serial_rx_available(serial)) {
      if (qoro_hal_serial_rx(serial) == sequence->leader) {
        return true;
      }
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
