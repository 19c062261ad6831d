// The simulated µDMA controller: its registers, and the item-by-item transfer of a channel's
// descriptor on each peripheral request. Runs under the serial lock of uart.h.
#include <stdio.h>
#include <string.h>

#include "core_cm4.h"
#include "sim_uart.h"
#include "sim_udma.h"

// Models a µDMA controller: sim_udma_read and sim_udma_write serve its registers through Read and
// Write under the serial lock, after bringing the serial model up to date. On each peripheral
// request, sim_udma_request_locked finds the channel's 16-byte descriptor in the control table in
// simulated memory, moves one item through BusRead and BusWrite, and writes the lowered count
// back. sim_udma_move_bytes_locked moves a run of UART bytes at once but leaves the last item to
// that path, which ends the cycle through Complete. All state lives in udma.
UDMA_Type sim_udma_registers = {
    SIM_UDMA_REGISTER(0x000),
    SIM_UDMA_REGISTER(0x004),
    SIM_UDMA_REGISTER(0x008),
    SIM_UDMA_REGISTER(0x00C),
    SIM_UDMA_REGISTER(0x020),
    SIM_UDMA_REGISTER(0x024),
    SIM_UDMA_REGISTER(0x028),
    SIM_UDMA_REGISTER(0x02C),
    SIM_UDMA_REGISTER(0x030),
    SIM_UDMA_REGISTER(0x034),
    SIM_UDMA_REGISTER(0x100),
    SIM_UDMA_REGISTER(0x104),
    SIM_UDMA_REGISTER(0x108),
};

namespace {

enum Offset : uint32_t {
  kOffsetStatus = 0x000,
  kOffsetCfg = 0x004,
  kOffsetCtrlBase = 0x008,
  kOffsetAltCtrlBase = 0x00C,
  kOffsetReqMaskSet = 0x020,
  kOffsetReqMaskClr = 0x024,
  kOffsetEnableSet = 0x028,
  kOffsetEnableClr = 0x02C,
  kOffsetPriAltSet = 0x030,
  kOffsetPriAltClr = 0x034,
  kOffsetDoneStatus = 0x100,
  kOffsetIntrMaskSet = 0x104,
  kOffsetIntrMaskClr = 0x108,
};

constexpr uint32_t kCycleStop = 0;
constexpr uint32_t kCycleSimple = 1;

// Bit n of each mask is channel n: req_mask bits block requests, alt bits select the alternate
// descriptor, done bits stay set until written back as ones, and intr_mask starts with every
// channel's interrupt masked.
struct Controller {
  bool enabled = false;
  uint32_t base = 0;
  uint32_t req_mask = 0;
  uint32_t enable = 0;
  uint32_t alt = 0;
  uint32_t done = 0;
  uint32_t intr_mask = 0xFFFFFFFFU;
  SimUdmaStats stats = {};
};

Controller udma;

// Simulated addresses are host addresses, so the 32-bit value is widened to a pointer unchanged.
uint8_t* Memory(uint32_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

uint32_t LoadWord(uint32_t address) {
  uint32_t value;
  memcpy(&value, Memory(address), sizeof(value));
  return value;
}

void StoreWord(uint32_t address, uint32_t value) { memcpy(Memory(address), &value, sizeof(value)); }

// Reads one item of `size_log2` from `address`: a UART's receive FIFO or memory.
bool BusRead(uint32_t address, uint32_t size_log2, uint32_t* value) {
  const int uart = sim_uart_data_register_index(address);
  if (uart >= 0) {
    uint8_t byte;
    if (!sim_uart_dma_read_locked(static_cast<uint32_t>(uart), &byte)) {
      return false;
    }
    *value = byte;
    return true;
  }
  *value = 0;
  memcpy(value, Memory(address), 1U << size_log2);
  return true;
}

// Writes one item to `address`: a UART's transmit FIFO or memory.
bool BusWrite(uint32_t address, uint32_t size_log2, uint32_t value) {
  const int uart = sim_uart_data_register_index(address);
  if (uart >= 0) {
    // A UART that cannot take the byte makes this return false, which leaves the item for a later
    // request.
    return sim_uart_dma_write_locked(static_cast<uint32_t>(uart), static_cast<uint8_t>(value));
  }
  memcpy(Memory(address), &value, 1U << size_log2);
  return true;
}

// Ends a cycle: disables the channel, sets its done bit, and pends the interrupt only if the
// channel's intr_mask bit is clear.
void Complete(uint32_t channel) {
  const uint32_t bit = 1U << channel;
  udma.enable &= ~bit;
  udma.done |= bit;
  udma.stats.cycles++;
  if ((udma.intr_mask & bit) == 0) {
    NVIC_SetPendingIRQ(UDMA0_IRQn);
  }
}

uint32_t Read(uint32_t offset) {
  switch (offset) {
    case kOffsetStatus:
      // Bit 0 is the master enable; bits 16 and up hold the highest channel number.
      return (udma.enabled ? 1U : 0U) | ((UDMA_CHANNEL_COUNT - 1) << 16);
    case kOffsetCtrlBase:
      return udma.base;
    case kOffsetAltCtrlBase:
      return udma.base + UDMA_ALT_OFFSET;
    case kOffsetReqMaskSet:
      return udma.req_mask;
    case kOffsetEnableSet:
      return udma.enable;
    case kOffsetPriAltSet:
      return udma.alt;
    case kOffsetDoneStatus:
      return udma.done;
    case kOffsetIntrMaskSet:
      return udma.intr_mask;
    default:
      return 0;
  }
}

void Write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kOffsetCfg:
      udma.enabled = (value & UDMA_CFG_MASTER_ENABLE) != 0;
      return;
    case kOffsetCtrlBase:
      udma.base = value & ~(UDMA_CONTROL_SIZE - 1);
      return;
    case kOffsetReqMaskSet:
      udma.req_mask |= value;
      return;
    case kOffsetReqMaskClr:
      udma.req_mask &= ~value;
      return;
    case kOffsetEnableSet:
      udma.enable |= value;
      return;
    case kOffsetEnableClr:
      udma.enable &= ~value;
      return;
    case kOffsetPriAltSet:
      udma.alt |= value;
      return;
    case kOffsetPriAltClr:
      udma.alt &= ~value;
      return;
    case kOffsetDoneStatus:
      udma.done &= ~value;
      return;
    case kOffsetIntrMaskSet:
      udma.intr_mask |= value;
      return;
    case kOffsetIntrMaskClr:
      udma.intr_mask &= ~value;
      // Unmasking a channel that already finished pends the interrupt now, so a completion that
      // happened while masked is not lost.
      if ((udma.done & value) != 0) {
        NVIC_SetPendingIRQ(UDMA0_IRQn);
      }
      return;
    default:
      return;
  }
}

}  // namespace

uint32_t sim_udma_read(uint32_t device, uint32_t offset) {
  (void)device;
  sim_serial_lock();
  // Updating first lets the returned value reflect transfers that pending requests drive.
  sim_serial_update_locked();
  const uint32_t value = Read(offset);
  sim_serial_unlock();
  return value;
}

void sim_udma_write(uint32_t device, uint32_t offset, uint32_t value) {
  (void)device;
  sim_serial_lock();
  sim_serial_update_locked();
  Write(offset, value);
  sim_serial_update_locked();  // a newly enabled channel serves its pending request now
  sim_serial_unlock();
}

extern "C" {

bool sim_udma_request_locked(uint32_t channel) {
  if (channel >= UDMA_CHANNEL_COUNT) {
    return false;
  }
  const uint32_t bit = 1U << channel;
  // Requests are ignored while the controller is off, no table is set, the channel is disabled or
  // its request is masked.
  if (!udma.enabled || udma.base == 0 || (udma.enable & bit) == 0 || (udma.req_mask & bit) != 0) {
    return false;
  }
  // For channel 3, base 0x20000400 and the alt bit clear, the descriptor is at 0x20000430 and
  // holds source end, destination end and control.
  const uint32_t descriptor =
      udma.base + ((udma.alt & bit) != 0 ? UDMA_ALT_OFFSET : 0) + channel * 16;
  const uint32_t src_end = LoadWord(descriptor);
  const uint32_t dst_end = LoadWord(descriptor + 4);
  const uint32_t control = LoadWord(descriptor + 8);
  const uint32_t cycle = control & UDMA_CTRL_CYCLE_Msk;
  if (cycle == kCycleStop) {
    udma.enable &= ~bit;  // an invalid descriptor ends the channel
    return false;
  }
  if (cycle != kCycleSimple) {
    fprintf(stderr, "sim_udma: channel %u: transfer type %u is not modelled\n", channel, cycle);
    udma.enable &= ~bit;
    return false;
  }
  const uint32_t remaining = (control & UDMA_CTRL_N_MINUS_1_Msk) >> UDMA_CTRL_N_MINUS_1_Pos;
  const uint32_t src_size = (control >> UDMA_CTRL_SRC_SIZE_Pos) & 3U;
  const uint32_t src_inc = (control >> UDMA_CTRL_SRC_INC_Pos) & 3U;
  const uint32_t dst_size = (control >> UDMA_CTRL_DST_SIZE_Pos) & 3U;
  const uint32_t dst_inc = (control >> UDMA_CTRL_DST_INC_Pos) & 3U;
  // The pointers name the last item, and the increment code is a shift, so code 0 steps bytes.
  // With remaining 3 and byte steps, successive requests read src_end - 3, then -2, then -1, then
  // src_end itself.
  const uint32_t src = src_inc == UDMA_INC_NONE ? src_end : src_end - (remaining << src_inc);
  const uint32_t dst = dst_inc == UDMA_INC_NONE ? dst_end : dst_end - (remaining << dst_inc);
  // A peripheral that cannot give or take an item leaves the request for later (reading memory
  // first has no side effect).
  uint32_t value = 0;
  if (!BusRead(src, src_size == 3 ? 2 : src_size, &value)) {
    return false;
  }
  if (!BusWrite(dst, dst_size == 3 ? 2 : dst_size, value)) {
    return false;
  }
  udma.stats.items++;
  // The last item leaves cycle and count zero in the descriptor before Complete disables the
  // channel.
  if (remaining == 0) {
    StoreWord(descriptor + 8, control & ~(UDMA_CTRL_CYCLE_Msk | UDMA_CTRL_N_MINUS_1_Msk));
    Complete(channel);
    return true;
  }
  // Only the count drops; the start address is rederived from it on each request.
  StoreWord(descriptor + 8,
            (control & ~UDMA_CTRL_N_MINUS_1_Msk) | ((remaining - 1) << UDMA_CTRL_N_MINUS_1_Pos));
  return true;
}

// Returns the items still to move (the N-1 field plus 1), or 0 when the channel cannot run or its
// cycle is not basic.
uint32_t sim_udma_items_left_locked(uint32_t channel) {
  if (channel >= UDMA_CHANNEL_COUNT) {
    return 0;
  }
  const uint32_t bit = 1U << channel;
  if (!udma.enabled || udma.base == 0 || (udma.enable & bit) == 0 || (udma.req_mask & bit) != 0) {
    return 0;
  }
  const uint32_t descriptor =
      udma.base + ((udma.alt & bit) != 0 ? UDMA_ALT_OFFSET : 0) + channel * 16;
  const uint32_t control = LoadWord(descriptor + 8);
  if ((control & UDMA_CTRL_CYCLE_Msk) != kCycleSimple) {
    return 0;
  }
  return ((control & UDMA_CTRL_N_MINUS_1_Msk) >> UDMA_CTRL_N_MINUS_1_Pos) + 1;
}

// Copies up to count bytes between data and the memory side at once. It needs byte items, a fixed
// UART address and a memory side stepping one byte. It always leaves one item: with 10 left and
// count 20, n is 9 and the field drops to 0. sim_udma_request_locked then moves the last byte and
// completes the cycle.
uint32_t sim_udma_move_bytes_locked(uint32_t channel,
                                    uint8_t* data,
                                    uint32_t count,
                                    bool to_memory) {
  const uint32_t left = sim_udma_items_left_locked(channel);
  if (left < 2 || count == 0) {
    return 0;
  }
  const uint32_t bit = 1U << channel;
  const uint32_t descriptor =
      udma.base + ((udma.alt & bit) != 0 ? UDMA_ALT_OFFSET : 0) + channel * 16;
  const uint32_t src_end = LoadWord(descriptor);
  const uint32_t dst_end = LoadWord(descriptor + 4);
  const uint32_t control = LoadWord(descriptor + 8);
  const uint32_t src_size = (control >> UDMA_CTRL_SRC_SIZE_Pos) & 3U;
  const uint32_t src_inc = (control >> UDMA_CTRL_SRC_INC_Pos) & 3U;
  const uint32_t dst_size = (control >> UDMA_CTRL_DST_SIZE_Pos) & 3U;
  const uint32_t dst_inc = (control >> UDMA_CTRL_DST_INC_Pos) & 3U;
  const uint32_t remaining = left - 1;  // the N-1 field
  const uint32_t n = count < remaining ? count : remaining;
  if (src_size != 0 || dst_size != 0) {
    return 0;
  }
  if (to_memory) {
    if (src_inc != UDMA_INC_NONE || dst_inc != 0 || sim_uart_data_register_index(src_end) < 0) {
      return 0;
    }
    // dst_end - remaining is the next memory byte, by the same end-pointer rule as the request
    // path.
    memcpy(Memory(dst_end - remaining), data, n);
  } else {
    if (dst_inc != UDMA_INC_NONE || src_inc != 0 || sim_uart_data_register_index(dst_end) < 0) {
      return 0;
    }
    memcpy(data, Memory(src_end - remaining), n);
  }
  StoreWord(descriptor + 8,
            (control & ~UDMA_CTRL_N_MINUS_1_Msk) | ((remaining - n) << UDMA_CTRL_N_MINUS_1_Pos));
  udma.stats.items += n;
  return n;
}

// Copies the counters under the serial lock so both come from one moment.
SimUdmaStats sim_udma_get_stats(void) {
  sim_serial_lock();
  const SimUdmaStats stats = udma.stats;
  sim_serial_unlock();
  return stats;
}

}  // extern "C"
