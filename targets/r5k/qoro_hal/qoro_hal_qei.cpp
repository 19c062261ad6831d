// The rotary encoder: the QEI's set-up and its interrupt routine.
#include "qoro_hal/qoro_hal_qei.h"

#include <si917_device.h>

#include "qoro/core/check.h"
#include "qoro_hal/qoro_hal_bus.h"
#include "qoro_hal/qoro_hal_interrupt.h"
#include "qoro_hal/qoro_hal_resources.h"

namespace {

constexpr uint32_t kEncodingMode = QEI_ENCODING_MODE_X2;  // one count per detent
constexpr uint32_t kClockFrequency = 511;
constexpr uint32_t kDeltaTime = 10000;
constexpr uint32_t kVelocityCompare = 1;
constexpr uint32_t kPositionMatch = 1;
constexpr uint32_t kPositionEvents = QEI_INTR_POSITION_CNT_RESET | QEI_INTR_POSITION_CNT_MATCH;
constexpr uint32_t kVelocityEvents = QEI_INTR_VELOCITY_LESS | QEI_INTR_VELOCITY_COMP_OVER;

struct QoroHalQei {
  volatile QoroHalQeiState state;
  int pos;
  volatile QoroHalQeiDeltaPosCallback delta_pos_callback;
  void* volatile context;
};

QoroHalQei qoro_hal_qei;

uint16_t position_count() { return static_cast<uint16_t>(QEI->QEI_POSITION_CNT); }

void qoro_qei_irq_callback(void* context) {
  QoroHalQei* qei = static_cast<QoroHalQei*>(context);
  const uint32_t status = QEI->QEI_INTR_STS;
  if ((status & kPositionEvents) != 0) {
    // First movement of a turn.
    if (qei->state == HalQeiStateIDLE) {
      qei->state = HalQeiStateStart;
      qoro_hal_qei_process(position_count());
    }
    QEI->QEI_INTR_MASK = kPositionEvents;
    QEI->QEI_INTR_UNMASK = kVelocityEvents;
    // Old velocity events go before the measurement starts: acknowledged after it, they could
    // swallow its first window.
    QEI->QEI_INTR_ACK = kVelocityEvents;
    QEI->QEI_CTRL_SET = QEI_CTRL_VELOCITY_MEASURE;
    QEI->QEI_INTR_ACK = kPositionEvents;
  }
  if ((status & QEI_INTR_VELOCITY_COMP_OVER) != 0) {
    // A window passed while the knob moved.
    qei->state = HalQeiStateRotation;
    qoro_hal_qei_process(position_count());
    QEI->QEI_INTR_ACK = QEI_INTR_VELOCITY_COMP_OVER;
  }
  if ((status & QEI_INTR_VELOCITY_LESS) != 0) {
    // A window without movement: the turn is over. Steps that came before this window began
    // (right behind the first one, before the measurement ran) are still unreported: they go
    // out now, before the position is forgotten.
    qoro_hal_qei_process(position_count());
    qei->state = HalQeiStateIDLE;
    qoro_hal_qei_process(position_count());
    QEI->QEI_CTRL_CLR = QEI_CTRL_VELOCITY_MEASURE;
    QEI->QEI_INTR_ACK = kVelocityEvents;
    QEI->QEI_INTR_MASK = kVelocityEvents;
    // Position events latched during the turn are old news.
    QEI->QEI_INTR_ACK = kPositionEvents;
    QEI->QEI_CTRL_SET = QEI_CTRL_POSITION_CNT_RESET;
    QEI->QEI_INTR_UNMASK = kPositionEvents;
  }
}

}  // namespace

extern "C" void qoro_hal_qei_init(void) {
  qoro_hal_gpio_init_ex(
      &gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn6SOCPERH_ON_ULP_GPIO_9);
  qoro_hal_gpio_init_ex(
      &gpio_encoder_b, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFn6SOCPERH_ON_ULP_GPIO_10);
  qoro_hal_gpio_init_ex(
      &gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFn3QEI_PHA);
  qoro_hal_gpio_init_ex(
      &gpio_i_encoder_b, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFn3QEI_PHB);
  qoro_hal_bus_enable(QoroHalBusQEI_PCLK);
  QEI->QEI_CNTLR_INIT = kEncodingMode;
  QEI->QEI_CLK_FREQ = kClockFrequency;
  QEI->QEI_DELTA_TIME = kDeltaTime;
  QEI->QEI_VELOCITY_CMP = kVelocityCompare;
  QEI->QEI_POSITION_MATCH = kPositionMatch;
  QEI->QEI_INTR_ACK = QEI_INTR_ALL;
  QEI->QEI_INTR_UNMASK = kPositionEvents;
  QEI->QEI_INTR_MASK = QEI_INTR_VELOCITY_COMP_OVER;
  qoro_hal_interrupt_set_isr(QoroHalInterruptIdQEI, qoro_qei_irq_callback, &qoro_hal_qei);
}

extern "C" void qoro_hal_qei_set_delta_pos_callback(QoroHalQeiDeltaPosCallback callback,
                                                    void* context) {
  qoro_check(callback != nullptr);
  const __QoroCriticalInfo critical = __qoro_critical_enter();
  qoro_hal_qei.delta_pos_callback = callback;
  qoro_hal_qei.context = context;
  __qoro_critical_exit(critical);
}

extern "C" void qoro_hal_qei_process(uint16_t position) {
  QoroHalQei& qei = qoro_hal_qei;
  if (qei.state == HalQeiStateIDLE) {
    qei.pos = 0;
    return;
  }
  const int16_t delta = static_cast<int16_t>(position - static_cast<uint16_t>(qei.pos));
  const QoroHalQeiDeltaPosCallback callback = qei.delta_pos_callback;
  if (delta != 0 && callback != nullptr) {
    callback(delta, qei.context);
  }
  qei.pos = position;
}
