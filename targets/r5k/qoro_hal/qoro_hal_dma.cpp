// µDMA driver: descriptor table, channel start and stop, and the completion interrupt.
#include "qoro_hal/qoro_hal_dma.h"

#include <core_cm4.h>
#include <si917_device.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro_hal/qoro_hal_bus.h"

// One descriptor is 16 bytes, and each channel has two of them (primary and alternate). The whole
// table must equal UDMA_CONTROL_SIZE so that the alignment below matches the table's size.
static_assert(sizeof(QoroHalDmaChannelConfig) == 4);
static_assert(sizeof(QoroHalDmaDescriptor) == 16);
static_assert(sizeof(QoroHalDmaDescriptor) * 2 * QoroHalDmaChannelMax == UDMA_CONTROL_SIZE);

// The controller needs its control structure aligned to its size.
alignas(UDMA_CONTROL_SIZE) __attribute__((section(".udma_descriptors")))
QoroHalDmaDescriptor qoro_hal_dma_descriptor[2 * QoroHalDmaChannelMax];

namespace {

constexpr uint32_t kUdmaIrqPriority = 10;
// The descriptor stores count - 1, so a single transfer moves 1 to 1024 items.
constexpr uint32_t kMaxCount = 1024;

struct QoroHalDmaChannelCallback {
  QoroHalDmaCallback callback;
  void* volatile context;
};

// The completion interrupt reads this table. qoro_hal_dma_set_callback writes a channel's entry.
QoroHalDmaChannelCallback qoro_hal_dma_channel[QoroHalDmaChannelMax];

// Address of the last item, as the controller counts backwards from it.
uint32_t end_address(uint32_t start, QoroHalDmaAddressIncrement increment, uint32_t count) {
  if (increment == QoroHalDmaAddressIncrementNone) {
    return start;
  }
  // count must be at least 1 here, or count - 1 wraps around. qoro_hal_dma_init_channel checks
  // this before calling.
  return start + ((count - 1) << static_cast<uint32_t>(increment));
}

}  // namespace

extern "C" void qoro_hal_dma_udma_init(void) {
  // The table is cleared before the controller is given its address, so no channel starts with a
  // stale descriptor.
  memset(qoro_hal_dma_descriptor, 0, sizeof(qoro_hal_dma_descriptor));
  UDMA0->CTRL_BASE_PTR =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(qoro_hal_dma_descriptor));
  UDMA0->DMA_CFG = UDMA_CFG_MASTER_ENABLE;
  NVIC_SetPriority(UDMA0_IRQn,
                   NVIC_EncodePriority(NVIC_GetPriorityGrouping(), kUdmaIrqPriority, 0));
  NVIC_EnableIRQ(UDMA0_IRQn);
}

extern "C" void qoro_hal_dma_init_early(void) {
  // The bus clock is enabled first because the controller's registers are written right after.
  qoro_hal_bus_enable(QoroHalBusUDMA_HCLK);
  qoro_hal_dma_udma_init();
}

extern "C" void qoro_hal_dma_set_callback(QoroHalDmaChannel channel,
                                          QoroHalDmaCallback callback,
                                          void* context) {
  qoro_check(channel < QoroHalDmaChannelMax);
  qoro_hal_dma_channel[channel].callback = callback;
  qoro_hal_dma_channel[channel].context = context;
}

extern "C" void qoro_hal_dma_init_channel(QoroHalDmaChannel channel,
                                          const QoroHalDmaTransfer* transfer) {
  qoro_check(channel < QoroHalDmaChannelMax);
  qoro_check(transfer != nullptr);
  qoro_check(transfer->count >= 1 && transfer->count <= kMaxCount);
  const uint32_t bit = 1U << channel;
  UDMA0->CHNL_ENABLE_CLR = bit;
  // The channel is disabled and switched to its primary descriptor before that descriptor is
  // rewritten. Only the primary entry at index channel is ever filled.
  UDMA0->CHNL_PRI_ALT_CLR = bit;
  QoroHalDmaDescriptor& descriptor = qoro_hal_dma_descriptor[channel];
  QoroHalDmaChannelConfig config = {};
  config.transfer_type = transfer->type;
  config.transfer_count = transfer->count - 1;
  config.src_width = transfer->src_width;
  config.src_increment = transfer->src_increment;
  config.dst_width = transfer->dst_width;
  config.dst_increment = transfer->dst_increment;
  descriptor.config = config;
  descriptor.src_end_addr =
      end_address(transfer->src_address, transfer->src_increment, transfer->count);
  descriptor.dst_end_addr =
      end_address(transfer->dst_address, transfer->dst_increment, transfer->count);
  __DMB();  // the descriptor is in place before the controller may read it
  UDMA0->CHNL_ENABLE_SET = bit;
  // The completion interrupt is unmasked last, after the channel is enabled.
  UDMA0->INTR_MASK_CLR = bit;
}

extern "C" void qoro_hal_dma_deinit_channel(QoroHalDmaChannel channel) {
  qoro_check(channel < QoroHalDmaChannelMax);
  const uint32_t bit = 1U << channel;
  const __QoroCriticalInfo critical = __qoro_critical_enter();
  // The interrupt is masked first, then the channel is disabled and its pending done flag cleared.
  // The descriptor is then marked Stop, all inside the critical section.
  UDMA0->INTR_MASK_SET = bit;
  UDMA0->CHNL_ENABLE_CLR = bit;
  UDMA0->DONE_STATUS = bit;
  qoro_hal_dma_descriptor[channel].config.transfer_type = QoroHalDmaTransferTypeStop;
  __qoro_critical_exit(critical);
}

// The µDMA completion interrupt. A channel's done flag is cleared before its callback runs, so
// that a callback that starts the next transfer on the same channel cannot lose its completion.
extern "C" void IRQ033_Handler(void) {
  // The done flags are read once. A channel that finishes after this read is handled by a later
  // interrupt.
  const uint32_t done = UDMA0->DONE_STATUS;
  for (uint32_t channel = 0; channel < QoroHalDmaChannelMax; channel++) {
    const uint32_t bit = 1U << channel;
    if ((done & bit) == 0) {
      continue;
    }
    UDMA0->DONE_STATUS = bit;
    const QoroHalDmaChannelCallback& entry = qoro_hal_dma_channel[channel];
    // A channel's done flag is cleared even when it has no callback.
    if (entry.callback != nullptr) {
      entry.callback(entry.context);
    }
  }
}
