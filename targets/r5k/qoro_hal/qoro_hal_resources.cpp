// The board's pins, the input table and the start-up of the pin hardware.
#include "qoro_hal/qoro_hal_resources.h"

#include <core_cm4.h>
#include <si917_device.h>

#include "qoro/core/log.h"
#include "qoro_hal/qoro_hal_bus.h"

// Each pin is a pad type plus a number within that type. HP 8 and ULP 8 are both used here, so a
// number alone does not name a pad.
const GpioPin gpio_usart0_tx = {GpioTypeHp, 54};
const GpioPin gpio_usart0_rx = {GpioTypeHp, 55};
const GpioPin gpio_usart0_rts = {GpioTypeHp, 53};
const GpioPin gpio_usart0_cts = {GpioTypeHp, 56};
const GpioPin gpio_u5_irq = {GpioTypeUlp, 1};
const GpioPin gpio_ulp_uart_tx = {GpioTypeHp, 9};
const GpioPin gpio_ulp_uart_rx = {GpioTypeHp, 8};
const GpioPin gpio_ulp_2 = {GpioTypeUlp, 2};
const GpioPin gpio_ulp_i_3 = {GpioTypeUlp, 3};
const GpioPin gpio_uart1_tx = {GpioTypeUlp, 11};
const GpioPin gpio_uart1_rx = {GpioTypeUlp, 8};
const GpioPin gpio_i_uart1_tx = {GpioTypeHp, 75};
const GpioPin gpio_i_uart1_rx = {GpioTypeHp, 72};
// These are the encoder's ULP pads. qoro_hal_qei_init routes them to the QEI through the internal
// HP 73/74 routes below.
const GpioPin gpio_encoder_a = {GpioTypeUlp, 9};
const GpioPin gpio_encoder_b = {GpioTypeUlp, 10};
const GpioPin gpio_i_encoder_a = {GpioTypeHp, 73};
const GpioPin gpio_i_encoder_b = {GpioTypeHp, 74};
const GpioPin gpio_pwm_red = {GpioTypeHp, 7};
const GpioPin gpio_pwm_green = {GpioTypeHp, 11};
const GpioPin gpio_pwm_blue = {GpioTypeHp, 15};
const GpioPin gpio_sw_ok = {GpioTypeUulp, 1};
const GpioPin gpio_sw_start_pause = {GpioTypeUulp, 2};
const GpioPin gpio_sw_back = {GpioTypeUulp, 3};
const GpioPin gpio_sw_off = {GpioTypeUulp, 0};
const GpioPin gpio_sw_busy = {GpioTypeHp, 50};
const GpioPin gpio_sw_settings = {GpioTypeHp, 51};
const GpioPin gpio_sw_status = {GpioTypeUlp, 7};
const GpioPin gpio_sw_apps = {GpioTypeUlp, 6};

// Buttons listen on both edges, so both press and release are seen. Switch positions (active low)
// listen only on the falling edge, when the position is selected.
const InputPin input_pins[] = {
    {&gpio_sw_ok, "Ok", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonOk}},
    {&gpio_sw_back, "Back", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonBack}},
    {&gpio_sw_start_pause,
     "Start/Pause",
     GpioConditionRiseFall,
     InputDeviceButton,
     {.button = InputButtonStart}},
    {&gpio_sw_busy,
     "Switch Busy",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionBusy}},
    {&gpio_sw_status,
     "Switch Status",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionStatus}},
    {&gpio_sw_off,
     "Switch Off",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionOff}},
    {&gpio_sw_apps,
     "Switch Apps",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionApps}},
    {&gpio_sw_settings,
     "Switch Settings",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionSettings}},
};
// The count is derived from the array, so adding an entry updates it. The static_assert below
// still pins the table at the eight entries the header documents.
const size_t input_pins_count = sizeof(input_pins) / sizeof(input_pins[0]);

namespace {

// The log tag for this module's messages.
constexpr const char* kTag = "QoroHalResources";

// Pads handed to the application core: HP pads 7, 8, 9, 11, 15 (LED, log UART) in the first
// word; HP pads 50, 51, 53..56 (switch, host link) in the second.
constexpr uint32_t kPadSelection0 = (1U << 7) | (1U << 8) | (1U << 9) | (1U << 11) | (1U << 15);
// Pads 32 and above use the second selection word, at bit (pad − 32): pad 54 → bit 22, pad 50 →
// bit 18.
constexpr uint32_t kPadSelection1 = (1U << (50 - 32)) | (1U << (51 - 32)) | (1U << (53 - 32)) |
                                    (1U << (54 - 32)) | (1U << (55 - 32)) | (1U << (56 - 32));

// This is the pre-emption priority. enable_interrupt encodes it with sub-priority 0 for whatever
// priority grouping is currently set.
constexpr uint32_t kPinInterruptPriority = 5;
// The HP pin interrupts are eight consecutive vectors starting at EGPIO_PIN_IRQn_BASE.
constexpr int kHpPinInterruptCount = 8;

// The priority is set before the line is enabled, so a pending pin event never runs at the
// previous priority.
void enable_interrupt(IRQn_Type irqn) {
  NVIC_SetPriority(irqn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), kPinInterruptPriority, 0));
  NVIC_EnableIRQ(irqn);
}

}  // namespace

// Fails the build if the table stops having exactly eight inputs.
static_assert(sizeof(input_pins) / sizeof(input_pins[0]) == 8);

// The GPIO clocks are enabled first, and only then are the pad-selection words and pin modes
// written. Each selection word is overwritten whole, not OR-ed into.
extern "C" void qoro_hal_resources_init_early(void) {
  qoro_hal_bus_enable(QoroHalBusEGPIO_CLK);
  qoro_hal_bus_enable(QoroHalBusUlpEGPIO_CLK_EN);
  GPIO_PAD->PAD_SELECTION[0] = kPadSelection0;
  GPIO_PAD->PAD_SELECTION[1] = kPadSelection1;
  qoro_hal_resources_init_input_pins();
}

// Also callable on its own, to put the input pins back into input mode. UULP pins get no pull and
// HP/ULP pins get a pull-up.
extern "C" void qoro_hal_resources_init_input_pins(void) {
  for (size_t i = 0; i < input_pins_count; i++) {
    const GpioPin* pin = input_pins[i].gpio;
    qoro_hal_gpio_init(
        pin, GpioModeInput, pin->type == GpioTypeUulp ? GpioPullNo : GpioPullUp, GpioSpeedLow);
  }
}

// Only enables the pin interrupts and sets their priority. The pins themselves were configured by
// the early init.
extern "C" void qoro_hal_resources_init(void) {
  // Covers vectors EGPIO_PIN_IRQn_BASE + 0 to + 7, one per HP pin interrupt.
  for (int i = 0; i < kHpPinInterruptCount; i++) {
    enable_interrupt(EGPIO_PIN_IRQn_BASE + i);
  }
  enable_interrupt(ULP_EGPIO_PIN_IRQn);
  enable_interrupt(NPSS_TO_MCU_GPIO_IRQn);
  QORO_LOG_I(kTag, "Init OK");
}
