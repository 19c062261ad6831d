/// µDMA: block transfers between memory and a UART on the controller's 32 channels. The serial
/// layer (qoro_hal_serial.h) is its only user: channels 24..27 carry the receive and transmit
/// data of USART0 and UART1, one Simple transfer of 1..1024 items at a time.
///
/// The descriptor table (`qoro_hal_dma_descriptor`, the controller's 1024-byte control structure)
/// and the per-channel callback table belong to this module. Completion callbacks run in
/// interrupt context (the µDMA interrupt, device interrupt 33, pre-emption priority 10) and may
/// only signal threads. `qoro_hal_dma_set_callback`, `qoro_hal_dma_init_channel` and
/// `qoro_hal_dma_deinit_channel` may be called from threads and from interrupt handlers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Channels with a peripheral request line. "Src" channels read from a UART (receive), "Dst"
/// channels write to it (transmit).
typedef enum : uint8_t {
  QoroHalDmaChannelSrcUsart0 = 24,
  QoroHalDmaChannelDstUsart0 = 25,
  QoroHalDmaChannelSrcUart1 = 26,
  QoroHalDmaChannelDstUart1 = 27,
  QoroHalDmaChannelMax = 32,
} QoroHalDmaChannel;

typedef enum : uint8_t {
  QoroHalDmaTransferTypeStop = 0,
  QoroHalDmaTransferTypeSimple = 1,
  QoroHalDmaTransferTypeAuto = 2,
  QoroHalDmaTransferTypePingPong = 3,
  QoroHalDmaTransferTypeMemScatterGather = 4,
  QoroHalDmaTransferTypeMemAltScatterGather = 5,
  QoroHalDmaTransferTypePeriScatterGather = 6,
} QoroHalDmaTransferType;

typedef enum : uint8_t {
  QoroHalDmaDataWidth8 = 0,
  QoroHalDmaDataWidth16 = 1,
  QoroHalDmaDataWidth32 = 2,
} QoroHalDmaDataWidth;

typedef enum : uint8_t {
  QoroHalDmaAddressIncrement8 = 0,
  QoroHalDmaAddressIncrement16 = 1,
  QoroHalDmaAddressIncrement32 = 2,
  QoroHalDmaAddressIncrementNone = 3,
} QoroHalDmaAddressIncrement;

/// One transfer: `count` items (1..1024) from `src_address` to `dst_address`.
typedef struct {
  uint32_t src_address;
  uint32_t dst_address;
  uint32_t count;
  QoroHalDmaTransferType type;
  QoroHalDmaDataWidth src_width;
  QoroHalDmaAddressIncrement src_increment;
  QoroHalDmaDataWidth dst_width;
  QoroHalDmaAddressIncrement dst_increment;
} QoroHalDmaTransfer;

/// The control word of a descriptor, least significant bit first.
typedef struct {
  uint32_t transfer_type : 3;
  uint32_t next_burst : 1;
  uint32_t transfer_count : 10;  ///< items minus one (the controller counts it down)
  uint32_t arbitr_size : 4;
  uint32_t src_protect : 3;
  uint32_t dst_protect : 3;
  uint32_t src_width : 2;
  uint32_t src_increment : 2;
  uint32_t dst_width : 2;
  uint32_t dst_increment : 2;
} QoroHalDmaChannelConfig;

/// One channel's descriptor in the control structure.
typedef struct {
  uint32_t src_end_addr;
  uint32_t dst_end_addr;
  QoroHalDmaChannelConfig config;
  uint32_t unused;
} QoroHalDmaDescriptor;

/// The control structure: primary descriptors of channels 0..31, then their alternates.
extern QoroHalDmaDescriptor qoro_hal_dma_descriptor[2 * QoroHalDmaChannelMax];

/// A completion callback; runs in interrupt context.
typedef void (*QoroHalDmaCallback)(void* context);

/// Early start-up (before the kernel starts): enables the µDMA bus clock and runs
/// qoro_hal_dma_udma_init. Misuse (crash): a second call (the clock is on already).
void qoro_hal_dma_init_early(void);

/// Zeroes the descriptor table, gives the controller its base address, enables the controller
/// and enables the µDMA interrupt at pre-emption priority 10, sub-priority 0.
void qoro_hal_dma_udma_init(void);

/// Sets the callback called when a transfer on `channel` completes (null: none).
/// Misuse (crash): `channel` ≥ 32.
void qoro_hal_dma_set_callback(QoroHalDmaChannel channel,
                               QoroHalDmaCallback callback,
                               void* context);

/// Starts `transfer` on `channel` with its primary descriptor: disables the channel, writes the
/// descriptor, enables the channel and unmasks its completion interrupt. The transfer then moves
/// one item per request of the channel's peripheral.
/// Misuse (crash): `channel` ≥ 32, null `transfer`, a count outside 1..1024.
void qoro_hal_dma_init_channel(QoroHalDmaChannel channel, const QoroHalDmaTransfer* transfer);

/// Stops `channel` (in a critical section): masks its completion interrupt, disables it, clears
/// its done flag and sets its descriptor's transfer type to Stop. A transfer in progress ends
/// where it is, without a callback. Misuse (crash): `channel` ≥ 32.
void qoro_hal_dma_deinit_channel(QoroHalDmaChannel channel);

#ifdef __cplusplus
}
#endif
