// Replaceable interrupt routines, time-in-interrupt accounting and exception names.
#include "qoro_hal/qoro_hal_interrupt.h"

#include <core_cm4.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro_hal/qoro_hal_os.h"

namespace {

constexpr const char* kTag = "QoroHalInterrupt";

struct QoroHalInterruptISRPair {
  QoroHalInterruptISR isr;
  void* context;
};

struct QoroHalIterrupt {
  QoroHalInterruptISRPair isr[QoroHalInterruptIdMax];
  volatile uint32_t counter_time_in_isr_total;
};

QoroHalIterrupt qoro_hal_interrupt;

constexpr IRQn_Type qoro_hal_interrupt_irqn[QoroHalInterruptIdMax] = {
    static_cast<IRQn_Type>(2),
    static_cast<IRQn_Type>(3),
    static_cast<IRQn_Type>(4),
    static_cast<IRQn_Type>(5),
    static_cast<IRQn_Type>(49),
};

constexpr uint32_t kShcsrMemFaultEnable = 1U << 16;
constexpr uint32_t kShcsrBusFaultEnable = 1U << 17;
constexpr uint32_t kShcsrUsageFaultEnable = 1U << 18;

struct ExceptionName {
  uint8_t number;
  const char* name;
};

constexpr ExceptionName kExceptionNames[] = {
    {2, "NMI"},
    {3, "HardFault"},
    {4, "MemMgmt"},
    {5, "BusFault"},
    {6, "UsageFault"},
    {11, "SVC"},
    {12, "DebugMon"},
    {14, "PendSV"},
    {15, "SysTick"},
    {18, "TIMER0"},
    {19, "TIMER1"},
    {20, "TIMER2"},
    {21, "TIMER3"},
    {22, "CAP_SENSOR"},
    {23, "COMP2"},
    {24, "COMP1"},
    {26, "UDMA1"},
    {27, "ADC"},
    {28, "ULPSS_UART"},
    {29, "I2C2"},
    {30, "I2S1"},
    {31, "IR_DECODER"},
    {32, "SSI2"},
    {33, "FIM"},
    {34, "ULP_EGPIO_PIN"},
    {35, "ULP_EGPIO_GROUP"},
    {36, "NPSS_TO_MCU_WDT_INTR"},
    {37, "NPSS_TO_MCU_GPIO_INTR"},
    {38, "NPSS_TO_MCU_SYSRTC_INTR"},
    {39, "NPSS_TO_MCU_BOD_INTR"},
    {40, "NPSS_TO_MCU_BUTTON_INTR"},
    {41, "NPSS_TO_MCU_SDC_INTR"},
    {42, "NPSS_TO_MCU_WIRELESS_INTR"},
    {43, "NPSS_MCU_INTR"},
    {44, "MCU_CAL_ALARM"},
    {45, "MCU_CAL_RTC"},
    {47, "GPDMA"},
    {49, "UDMA0"},
    {50, "CT"},
    {51, "HIF0"},
    {52, "HIF1"},
    {53, "SIO"},
    {54, "USART0"},
    {55, "UART1"},
    {57, "EGPIO_WAKEUP"},
    {58, "I2C0"},
    {60, "SSISlave"},
    {62, "GSPI0"},
    {63, "SSI0"},
    {64, "MCPWM"},
    {65, "QEI"},
    {66, "EGPIO_GROUP_0"},
    {67, "EGPIO_GROUP_1"},
    {68, "EGPIO_PIN_0"},
    {69, "EGPIO_PIN_1"},
    {70, "EGPIO_PIN_2"},
    {71, "EGPIO_PIN_3"},
    {72, "EGPIO_PIN_4"},
    {73, "EGPIO_PIN_5"},
    {74, "EGPIO_PIN_6"},
    {75, "EGPIO_PIN_7"},
    {76, "QSPI"},
    {77, "I2C1"},
    {78, "MVP"},
    {79, "MVP_WAKEUP"},
    {80, "I2S0"},
    {85, "PLL_CLOCK"},
    {90, "TASS_P2P"},
};

bool priority_is_valid(QoroHalInterruptPriority priority) {
  return (priority >= QoroHalInterruptPriorityLowest &&
          priority <= QoroHalInterruptPriorityHighest) ||
         priority == QoroHalInterruptPriorityKamiSama;
}

void dispatch(QoroHalInterruptId index) {
  const QoroHalInterruptISRPair& pair = qoro_hal_interrupt.isr[index];
  qoro_check(pair.isr != nullptr);
  const uint32_t start = DWT->CYCCNT;
  pair.isr(pair.context);
  qoro_hal_interrupt.counter_time_in_isr_total += static_cast<uint32_t>(DWT->CYCCNT - start);
}

}  // namespace

extern "C" void qoro_hal_interrupt_init(void) {
  NVIC_SetPriority(SVCall_IRQn, 0);
  NVIC_SetPriority(PendSV_IRQn, 15);
  SCB->SHCSR |= kShcsrMemFaultEnable | kShcsrBusFaultEnable | kShcsrUsageFaultEnable;
  QORO_LOG_I(kTag, "Init OK");
}

extern "C" void qoro_hal_interrupt_set_isr_ex(QoroHalInterruptId index,
                                              QoroHalInterruptPriority priority,
                                              QoroHalInterruptISR isr,
                                              void* context) {
  qoro_check(index < QoroHalInterruptIdMax);
  qoro_check(priority_is_valid(priority));
  const IRQn_Type irqn = qoro_hal_interrupt_irqn[index];
  QoroHalInterruptISRPair& pair = qoro_hal_interrupt.isr[index];
  if (isr == nullptr) {
    NVIC_DisableIRQ(irqn);
    NVIC_ClearPendingIRQ(irqn);
    pair.isr = nullptr;
    pair.context = nullptr;
    return;
  }
  qoro_check(pair.isr == nullptr);
  pair.isr = isr;
  pair.context = context;
  __DMB();
  NVIC_ClearPendingIRQ(irqn);
  NVIC_SetPriority(irqn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(),
                                             static_cast<uint32_t>(10 - priority), 0));
  NVIC_EnableIRQ(irqn);
}

extern "C" void qoro_hal_interrupt_set_isr(QoroHalInterruptId index,
                                           QoroHalInterruptISR isr,
                                           void* context) {
  qoro_hal_interrupt_set_isr_ex(index, QoroHalInterruptPriorityNormal, isr, context);
}

extern "C" uint32_t qoro_hal_interrupt_get_time_in_isr_total(void) {
  return qoro_hal_interrupt.counter_time_in_isr_total;
}

extern "C" const char* qoro_hal_interrupt_get_name(uint32_t exception_number) {
  for (const ExceptionName& entry : kExceptionNames) {
    if (entry.number == exception_number) {
      return entry.name;
    }
  }
  return nullptr;
}

// Exception entry points.

extern "C" void SysTick_Handler(void) {
  const uint32_t start = DWT->CYCCNT;
  qoro_hal_os_tick();
  qoro_hal_interrupt.counter_time_in_isr_total += static_cast<uint32_t>(DWT->CYCCNT - start);
}

extern "C" void IRQ002_Handler(void) {
  dispatch(QoroHalInterruptIdTimer0);
}

extern "C" void IRQ003_Handler(void) {
  dispatch(QoroHalInterruptIdTimer1);
}

extern "C" void IRQ004_Handler(void) {
  dispatch(QoroHalInterruptIdTimer2);
}

extern "C" void IRQ005_Handler(void) {
  dispatch(QoroHalInterruptIdTimer3);
}

extern "C" void IRQ049_Handler(void) {
  dispatch(QoroHalInterruptIdQEI);
}
