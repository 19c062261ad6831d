// The simulated UARTs: registers, FIFOs, byte clocks, flow control and interrupts, and the serial
// engine thread that moves bytes while the firmware does not touch the registers.
//
// Each UART keeps the simulated time up to which its transmitter and its receiver have been
// worked out. Bringing a UART up to "now" walks byte by byte through the time that passed: a byte
// in the shift register ends one byte time after it started, the next byte starts right after
// it if the FIFO (refilled by the µDMA) has one and CTS allows it; on the receive side the far
// end's queued bytes arrive one byte time apart while RTS lets them. So bytes move at the
// programmed rate whatever the granularity of the calls, and the engine thread only needs to
// wake every so often (kEngineQuantumPs) to move what is due.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core_cm4.h"
#include "sim_uart.h"
#include "sim_udma.h"

UART_Type sim_uart_registers[SIM_UART_COUNT] = {
    SIM_UART_REGISTERS(0),
    SIM_UART_REGISTERS(1),
    SIM_UART_REGISTERS(2),
};

UART_CLK_Type sim_uart_clk_registers[SIM_UART_COUNT] = {
    SIM_UART_CLK_REGISTERS(0),
    SIM_UART_CLK_REGISTERS(1),
    SIM_UART_CLK_REGISTERS(2),
};

namespace {

constexpr uint32_t kFifoDepth = 16;
// The clock the UARTs' sources run from: the SoC PLL.
constexpr double kSourceClockHz = 180000000.0;
constexpr int64_t kPsPerNs = 1000;
// How often the engine wakes at most while bytes are moving.
constexpr int64_t kEngineQuantumPs = 100LL * 1000 * 1000;  // 100 µs
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr uint32_t kRxTriggerLevels[4] = {1, 4, 8, 14};

enum Offset : uint32_t {
  kOffsetRbr = 0x00,
  kOffsetIer = 0x04,
  kOffsetIir = 0x08,
  kOffsetLcr = 0x0C,
  kOffsetMcr = 0x10,
  kOffsetLsr = 0x14,
  kOffsetMsr = 0x18,
  kOffsetScr = 0x1C,
  kOffsetUsr = 0x7C,
  kOffsetTfl = 0x80,
  kOffsetRfl = 0x84,
  kOffsetSrr = 0x88,
  kOffsetDlf = 0xC0,
  kOffsetClkConfig = 0x1000,
  kOffsetClkStatus = 0x1004,
};

struct Uart {
  Uart(IRQn_Type irqn,
       int32_t dma_rx_channel,
       int32_t dma_tx_channel,
       uint32_t clk_select,
       bool to_stdout)
      : irqn(irqn),
        dma_rx_channel(dma_rx_channel),
        dma_tx_channel(dma_tx_channel),
        clk_select_running(clk_select),
        to_stdout(to_stdout) {}

  // Wiring.
  const IRQn_Type irqn;
  const int32_t dma_rx_channel;  // -1: none
  const int32_t dma_tx_channel;
  const uint32_t clk_select_running;  // the clock source select that clocks this UART
  const bool to_stdout;

  // Registers.
  uint32_t ier = 0;
  uint32_t lcr = 0;
  uint32_t mcr = 0;
  uint32_t scr = 0;
  uint32_t fcr = 0;  // FIFOE, DMAM and the trigger fields of the last FIFO control write
  uint32_t dll = 0;
  uint32_t dlh = 0;
  uint32_t dlf = 0;
  uint32_t clk_config = 0;
  uint32_t lsr_errors = 0;    // OE, PE, FE, BI until the line status is read
  bool thre_pending = false;  // transmit-empty interrupt condition
  bool irq_line = false;

  // Transmitter.
  std::deque<uint8_t> tx_fifo;
  size_t tx_committed = 0;  // leading FIFO bytes already output (standard-output UART)
  bool tx_shifting = false;
  uint8_t tx_byte = 0;
  int64_t tx_end = 0;
  int64_t tx_time = 0;
  bool cts_held = false;   // the far end holds CTS (board socket)
  bool wire_hold = false;  // the far end's buffer is full (wire attachment)

  // Receiver and the far end's transmitter.
  std::deque<uint8_t> rx_fifo;
  std::deque<uint8_t> wire_in;
  bool rx_shifting = false;
  uint8_t rx_byte = 0;
  int64_t rx_end = 0;
  int64_t rx_time = 0;
  int64_t rx_activity = 0;  // last time a byte entered or left the receive FIFO
  bool rx_space_wanted = false;

  // Outputs.
  std::vector<uint8_t> out;  // bytes output during the current update
  SimUartTap tap = nullptr;
  void* tap_context = nullptr;
  SimUartWire wire = {};
  bool wire_attached = false;
  bool unpaced = false;  // benchmarks: bytes move without their byte time
  SimUartStats stats = {};
};

struct Engine {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t epoch_ns = 0;
  int64_t now_ps = 0;           // the moment the current update works towards
  int64_t planned_ps = kNever;  // when the engine thread wakes next
  Uart uarts[SIM_UART_COUNT] = {
      Uart(USART0_IRQn, 24, 25, UART_CLK_SEL_SOC_PLL, false),
      Uart(UART1_IRQn, 26, 27, UART_CLK_SEL_SOC_PLL, false),
      Uart(ULP_UART_IRQn, -1, -1, ULP_UART_CLK_SEL_SOC, true),
  };
};

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void EngineMain(Engine* engine);

Engine& E() {
  static Engine* engine = [] {
    auto* created = new Engine;  // never destroyed: its thread outlives static destructors
    created->epoch_ns = MonotonicNs();
    std::thread(EngineMain, created).detach();
    return created;
  }();
  return *engine;
}

int64_t NowPs(const Engine& engine) { return (MonotonicNs() - engine.epoch_ns) * kPsPerNs; }

Uart& U(uint32_t index) { return E().uarts[index]; }

void CheckIndex(uint32_t uart_index, const char* function) {
  if (uart_index >= SIM_UART_COUNT) {
    fprintf(stderr, "%s: misuse: UART index %u\n", function, uart_index);
    abort();
  }
}

// --- Configuration.

bool FifosEnabled(const Uart& u) { return (u.fcr & UART_FCR_FIFOE) != 0; }

size_t FifoDepth(const Uart& u) { return FifosEnabled(u) ? kFifoDepth : 1; }

size_t RxTrigger(const Uart& u) {
  return FifosEnabled(u) ? kRxTriggerLevels[(u.fcr >> UART_FCR_RT_Pos) & 3U] : 1;
}

// One byte time in picoseconds at the programmed rate, or 0 while the UART does not run (no
// clock source or a zero divisor). Baud = clock / (16 × divisor), the divisor in 1/64 units.
int64_t BytePs(const Uart& u) {
  if ((u.clk_config & UART_CLK_SEL_Msk) != u.clk_select_running) {
    return 0;
  }
  const uint32_t divisor64 = ((((u.dlh & 0xFFU) << 8) | (u.dll & 0xFFU)) << 6) | (u.dlf & 0x3FU);
  if (divisor64 == 0) {
    return 0;
  }
  const uint32_t divider = ((u.clk_config & UART_CLK_DIV_Msk) >> UART_CLK_DIV_Pos) + 1;
  const double clock_hz = kSourceClockHz / divider;
  const uint32_t bits = 1 + 5 + (u.lcr & UART_LCR_DLS_Msk) + ((u.lcr & UART_LCR_PEN) ? 1 : 0) +
                        ((u.lcr & UART_LCR_STOP) ? 2 : 1);
  if (u.unpaced) {
    return 1;
  }
  const double ps = static_cast<double>(bits) * divisor64 * 1e12 / (4.0 * clock_hz);
  return std::max<int64_t>(std::llround(ps), 1);
}

bool AutoFlow(const Uart& u) { return (u.mcr & UART_MCR_AFCE) != 0; }

bool CtsAllows(const Uart& u) { return !AutoFlow(u) || (!u.cts_held && !u.wire_hold); }

// RTS as the far end sees it: with automatic flow control it falls when the receive FIFO is
// nearly full; without it, the far end does not watch it.
bool RtsAllows(const Uart& u) {
  if (!AutoFlow(u)) {
    return true;
  }
  if ((u.mcr & UART_MCR_RTS) == 0) {
    return false;
  }
  const size_t threshold = FifosEnabled(u) ? kFifoDepth - 2 : 1;
  return u.rx_fifo.size() < threshold;
}

size_t WireRxSpace(const Uart& u) {
  return RtsAllows(u) ? SIM_UART_WIRE_CAPACITY - u.wire_in.size() : 0;
}

// --- FIFOs.

void ClearTxFifo(Uart& u) {
  if (!u.tx_fifo.empty()) {
    u.thre_pending = true;
  }
  u.tx_fifo.clear();
  u.tx_committed = 0;
}

void ClearRxFifo(Uart& u) { u.rx_fifo.clear(); }

void PushTx(Uart& u, uint8_t byte) {
  u.tx_fifo.push_back(byte);
  u.thre_pending = false;
}

uint8_t PopRx(Uart& u, int64_t now) {
  const uint8_t byte = u.rx_fifo.front();
  u.rx_fifo.pop_front();
  u.rx_activity = now;
  return byte;
}

void Output(Uart& u, const uint8_t* data, size_t size) {
  u.out.insert(u.out.end(), data, data + size);
}

// The standard-output UART outputs what its running FIFO accepted (see uart.h).
void CommitOutput(Uart& u, int64_t byte_ps) {
  if (!u.to_stdout || byte_ps == 0 || u.tx_committed == u.tx_fifo.size()) {
    return;
  }
  for (size_t i = u.tx_committed; i < u.tx_fifo.size(); i++) {
    u.out.push_back(u.tx_fifo[i]);
  }
  u.tx_committed = u.tx_fifo.size();
}

// --- The byte clocks.

void ServeTxDma(Uart& u) {
  if (u.dma_tx_channel < 0) {
    return;
  }
  while (u.tx_fifo.size() < FifoDepth(u) &&
         sim_udma_request_locked(static_cast<uint32_t>(u.dma_tx_channel))) {
  }
}

void ServeRxDma(Uart& u) {
  if (u.dma_rx_channel < 0) {
    return;
  }
  while (!u.rx_fifo.empty() && sim_udma_request_locked(static_cast<uint32_t>(u.dma_rx_channel))) {
  }
}

// While the µDMA keeps the transmit FIFO full, the bytes that left the shift register by `now`
// are worked out in one go: the byte shifting, the FIFO's, then the transfer's (all but its
// last item, whose completion goes the byte-by-byte way). The same bytes at the same times as
// one step per byte, for a fraction of the work. Returns false if it does not apply.
bool AdvanceTxInBulk(Uart& u, int64_t now, int64_t byte_ps) {
  if (!u.tx_shifting || u.tx_end > now || u.to_stdout || u.dma_tx_channel < 0 || byte_ps == 0 ||
      u.tx_fifo.size() != FifoDepth(u) || !CtsAllows(u)) {
    return false;
  }
  uint8_t memory[2048];
  const int64_t due = 1 + (now - u.tx_end) / byte_ps;
  const uint32_t moved =
      sim_udma_move_bytes_locked(static_cast<uint32_t>(u.dma_tx_channel),
                                 memory,
                                 static_cast<uint32_t>(std::min<int64_t>(due, sizeof(memory))),
                                 false);
  if (moved == 0) {
    return false;
  }
  u.tx_fifo.insert(u.tx_fifo.end(), memory, memory + moved);
  Output(u, &u.tx_byte, 1);
  for (uint32_t i = 1; i < moved; i++) {
    Output(u, &u.tx_fifo.front(), 1);
    u.tx_fifo.pop_front();
  }
  u.tx_byte = u.tx_fifo.front();
  u.tx_fifo.pop_front();
  u.tx_end += static_cast<int64_t>(moved) * byte_ps;
  u.tx_time = u.tx_end - byte_ps;
  u.stats.tx_bytes += moved;
  return true;
}

void AdvanceTx(Uart& u, int64_t now, int64_t byte_ps) {
  for (;;) {
    ServeTxDma(u);
    CommitOutput(u, byte_ps);
    if (AdvanceTxInBulk(u, now, byte_ps)) {
      continue;
    }
    if (u.tx_shifting) {
      if (u.tx_end > now) {
        return;
      }
      u.tx_shifting = false;
      u.tx_time = u.tx_end;
      u.stats.tx_bytes++;
      if (!u.to_stdout) {
        Output(u, &u.tx_byte, 1);
      }
      continue;
    }
    if (u.tx_fifo.empty() || byte_ps == 0 || !CtsAllows(u)) {
      u.tx_time = now;
      return;
    }
    u.tx_byte = u.tx_fifo.front();
    u.tx_fifo.pop_front();
    if (u.tx_committed > 0) {
      u.tx_committed--;
    }
    if (u.tx_fifo.empty()) {
      u.thre_pending = true;
    }
    u.tx_shifting = true;
    u.tx_end = u.tx_time + byte_ps;
  }
}

void ReceiveByte(Uart& u, uint8_t byte, int64_t at) {
  if (u.rx_fifo.size() >= FifoDepth(u)) {
    u.lsr_errors |= UART_LSR_OE;
    u.stats.rx_overruns++;
  } else {
    u.rx_fifo.push_back(byte);
    u.stats.rx_bytes++;
  }
  u.rx_activity = at;
}

// While the µDMA keeps the receive FIFO empty, the bytes received by `now` go to memory in one
// go: the byte shifting in, then the far end's queued ones (all but the transfer's last item,
// whose completion goes the byte-by-byte way). The same bytes at the same times as one step per
// byte. Returns false if it does not apply.
bool AdvanceRxInBulk(Uart& u, int64_t now, int64_t byte_ps) {
  if (!u.rx_shifting || u.rx_end > now || !u.rx_fifo.empty() || u.dma_rx_channel < 0 ||
      byte_ps == 0) {
    return false;
  }
  uint8_t bytes[2048];
  // The far end starts another byte only while RTS lets it (an empty FIFO keeps it up, unless
  // the firmware holds it down).
  const int64_t queued = RtsAllows(u) ? static_cast<int64_t>(u.wire_in.size()) : 0;
  const int64_t due = 1 + std::min<int64_t>(queued, (now - u.rx_end) / byte_ps);
  const size_t count = static_cast<size_t>(std::min<int64_t>(due, sizeof(bytes)));
  bytes[0] = u.rx_byte;
  std::copy_n(u.wire_in.begin(), count - 1, bytes + 1);
  const uint32_t moved = sim_udma_move_bytes_locked(
      static_cast<uint32_t>(u.dma_rx_channel), bytes, static_cast<uint32_t>(count), true);
  if (moved == 0) {
    return false;
  }
  u.wire_in.erase(u.wire_in.begin(), u.wire_in.begin() + (moved - 1));
  u.rx_shifting = false;
  u.rx_time = u.rx_end + static_cast<int64_t>(moved - 1) * byte_ps;
  u.rx_activity = now;
  u.stats.rx_bytes += moved;
  return true;
}

void AdvanceRx(Uart& u, int64_t now, int64_t byte_ps) {
  for (;;) {
    ServeRxDma(u);
    if (AdvanceRxInBulk(u, now, byte_ps)) {
      continue;
    }
    if (u.rx_shifting) {
      if (u.rx_end > now) {
        return;
      }
      u.rx_shifting = false;
      u.rx_time = u.rx_end;
      ReceiveByte(u, u.rx_byte, u.rx_end);
      continue;
    }
    if (u.wire_in.empty()) {
      u.rx_time = now;
      return;
    }
    if (byte_ps == 0) {
      // Nobody samples the line: the far end's bytes are lost.
      u.stats.rx_lost += u.wire_in.size();
      u.wire_in.clear();
      u.rx_time = now;
      return;
    }
    if (!RtsAllows(u)) {
      u.rx_time = now;
      return;
    }
    u.rx_byte = u.wire_in.front();
    u.wire_in.pop_front();
    u.rx_shifting = true;
    u.rx_end = u.rx_time + byte_ps;
  }
}

// --- Interrupts.

uint32_t InterruptId(const Uart& u, int64_t now) {
  if ((u.ier & UART_IER_ELSI) != 0 && u.lsr_errors != 0) {
    return UART_IIR_LINE_STATUS;
  }
  if ((u.ier & UART_IER_ERBFI) != 0) {
    if (!u.rx_fifo.empty() && u.rx_fifo.size() >= RxTrigger(u)) {
      return UART_IIR_RX_DATA;
    }
    const int64_t byte_ps = BytePs(u);
    if (FifosEnabled(u) && !u.rx_fifo.empty() && byte_ps > 0 &&
        now - u.rx_activity >= 4 * byte_ps) {
      return UART_IIR_CHAR_TIMEOUT;
    }
  }
  if ((u.ier & UART_IER_ETBEI) != 0 && u.thre_pending) {
    return UART_IIR_THR_EMPTY;
  }
  return UART_IIR_NONE;
}

void UpdateIrq(Uart& u, int64_t now, bool force) {
  const bool line = InterruptId(u, now) != UART_IIR_NONE;
  if (line && (force || !u.irq_line)) {
    NVIC_SetPendingIRQ(u.irqn);
  }
  u.irq_line = line;
}

// --- Updates.

void Deliver(Uart& u) {
  if (u.out.empty()) {
    return;
  }
  if (u.to_stdout) {
    fwrite(u.out.data(), 1, u.out.size(), stdout);
    if (memchr(u.out.data(), '\n', u.out.size()) != nullptr) {
      fflush(stdout);
    }
  }
  if (u.tap != nullptr) {
    u.tap(u.out.data(), u.out.size(), u.tap_context);
  }
  if (u.wire_attached && !u.to_stdout && u.wire.on_tx != nullptr) {
    if (u.wire.on_tx(u.out.data(), u.out.size(), u.wire.context)) {
      u.wire_hold = true;
    }
  }
  u.out.clear();
}

void NoteRxSpace(Uart& u) {
  if (!u.rx_space_wanted || !u.wire_attached || WireRxSpace(u) < SIM_UART_WIRE_CAPACITY / 2) {
    return;
  }
  u.rx_space_wanted = false;
  if (u.wire.on_rx_space != nullptr) {
    u.wire.on_rx_space(u.wire.context);
  }
}

void Update(Engine& engine, Uart& u, bool force_irq = false) {
  const int64_t now = engine.now_ps;
  const int64_t byte_ps = BytePs(u);
  AdvanceTx(u, now, byte_ps);
  AdvanceRx(u, now, byte_ps);
  Deliver(u);
  UpdateIrq(u, now, force_irq);
  NoteRxSpace(u);
}

int64_t NextEvent(const Uart& u, int64_t now) {
  int64_t next = kNever;
  if (u.tx_shifting) {
    next = std::min(next, u.tx_end);
  }
  if (u.rx_shifting) {
    next = std::min(next, u.rx_end);
  }
  const int64_t byte_ps = BytePs(u);
  if ((u.ier & UART_IER_ERBFI) != 0 && FifosEnabled(u) && !u.rx_fifo.empty() && byte_ps > 0 &&
      now - u.rx_activity < 4 * byte_ps) {
    next = std::min(next, u.rx_activity + 4 * byte_ps);
  }
  return next;
}

// When the µDMA moves the last item of a transfer that the UART serves without a pause: its
// completion interrupt is due then, and the firmware re-arms the next transfer from it, so the
// engine must not round it up to its quantum. kNever if no such transfer runs.
int64_t NextDmaCompletion(const Uart& u) {
  int64_t next = kNever;
  const int64_t byte_ps = BytePs(u);
  if (byte_ps == 0) {
    return next;
  }
  if (u.dma_tx_channel >= 0 && u.tx_shifting) {
    // The FIFO is full while the transfer has items left; a slot frees each time the shift
    // register takes the next byte.
    const uint32_t left = sim_udma_items_left_locked(static_cast<uint32_t>(u.dma_tx_channel));
    if (left > 0 && u.tx_fifo.size() >= FifoDepth(u)) {
      next = std::min(next, u.tx_end + static_cast<int64_t>(left - 1) * byte_ps);
    }
  }
  if (u.dma_rx_channel >= 0 && u.rx_shifting) {
    // The FIFO is empty while the transfer has items left; the bytes still to come are queued
    // on the wire already (otherwise the engine's quantum is soon enough).
    const uint32_t left = sim_udma_items_left_locked(static_cast<uint32_t>(u.dma_rx_channel));
    if (left > 0 && u.rx_fifo.empty() && u.wire_in.size() + 1 >= left) {
      next = std::min(next, u.rx_end + static_cast<int64_t>(left - 1) * byte_ps);
    }
  }
  return next;
}

int64_t NextEventAll(const Engine& engine) {
  int64_t next = kNever;
  for (const Uart& u : engine.uarts) {
    next = std::min(next, NextEvent(u, engine.now_ps));
  }
  return next;
}

int64_t NextDmaCompletionAll(const Engine& engine) {
  int64_t next = kNever;
  for (const Uart& u : engine.uarts) {
    next = std::min(next, NextDmaCompletion(u));
  }
  return next;
}

// When the engine thread must wake next: at its next event, but not before a quantum has passed,
// unless a DMA completion is due earlier.
int64_t WakeTime(const Engine& engine) {
  const int64_t next = NextEventAll(engine);
  const int64_t wake = next == kNever ? kNever : std::max(next, engine.now_ps + kEngineQuantumPs);
  return std::min(wake, NextDmaCompletionAll(engine));
}

// Wakes the engine thread if something is due before it planned to wake.
void Plan(Engine& engine) {
  if (WakeTime(engine) < engine.planned_ps) {
    engine.cv.notify_one();
  }
}

void EngineMain(Engine* engine) {
  // Wake-ups on time: the default slack of 50 µs is longer than the gap between two frames.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  pthread_setname_np(pthread_self(), "sim-uart");
  std::unique_lock<std::mutex> lock(engine->mutex);
  for (;;) {
    engine->now_ps = NowPs(*engine);
    for (Uart& u : engine->uarts) {
      Update(*engine, u);
    }
    const int64_t wake = WakeTime(*engine);
    if (wake == kNever) {
      engine->planned_ps = kNever;
      engine->cv.wait(lock);
      continue;
    }
    engine->planned_ps = wake;
    engine->cv.wait_for(lock, std::chrono::nanoseconds((wake - engine->now_ps) / kPsPerNs));
  }
}

// --- Registers.

uint32_t ReadRegister(Uart& u, uint32_t offset, int64_t now) {
  switch (offset) {
    case kOffsetRbr:
      if ((u.lcr & UART_LCR_DLAB) != 0) {
        return u.dll;
      }
      return u.rx_fifo.empty() ? 0 : PopRx(u, now);
    case kOffsetIer:
      return (u.lcr & UART_LCR_DLAB) != 0 ? u.dlh : u.ier;
    case kOffsetIir: {
      const uint32_t id = InterruptId(u, now);
      if (id == UART_IIR_THR_EMPTY) {
        u.thre_pending = false;
      }
      return id | (FifosEnabled(u) ? 0xC0U : 0U);
    }
    case kOffsetLcr:
      return u.lcr;
    case kOffsetMcr:
      return u.mcr;
    case kOffsetLsr: {
      uint32_t value = u.lsr_errors;
      u.lsr_errors = 0;
      if (!u.rx_fifo.empty()) {
        value |= UART_LSR_DR;
      }
      if (u.tx_fifo.empty()) {
        value |= UART_LSR_THRE;
        if (!u.tx_shifting) {
          value |= UART_LSR_TEMT;
        }
      }
      return value;
    }
    case kOffsetMsr:
      return (u.cts_held || u.wire_hold) ? 0 : UART_MSR_CTS;
    case kOffsetScr:
      return u.scr;
    case kOffsetUsr: {
      uint32_t value = 0;
      if (u.tx_shifting || u.rx_shifting || !u.tx_fifo.empty()) {
        value |= UART_USR_BUSY;
      }
      if (u.tx_fifo.size() < FifoDepth(u)) {
        value |= UART_USR_TFNF;
      }
      if (u.tx_fifo.empty()) {
        value |= UART_USR_TFE;
      }
      if (!u.rx_fifo.empty()) {
        value |= UART_USR_RFNE;
      }
      if (u.rx_fifo.size() >= FifoDepth(u)) {
        value |= UART_USR_RFF;
      }
      return value;
    }
    case kOffsetTfl:
      return static_cast<uint32_t>(u.tx_fifo.size());
    case kOffsetRfl:
      return static_cast<uint32_t>(u.rx_fifo.size());
    case kOffsetDlf:
      return u.dlf;
    case kOffsetClkConfig:
      return u.clk_config;
    case kOffsetClkStatus:
      return UART_CLK_STATUS_SWITCH_DONE;  // a switch completes at once
    default:
      return 0;
  }
}

void ResetUart(Uart& u) {
  u.ier = 0;
  u.lcr = 0;
  u.mcr = 0;
  u.scr = 0;
  u.fcr = 0;
  u.dll = 0;
  u.dlh = 0;
  u.dlf = 0;
  u.lsr_errors = 0;
  u.thre_pending = false;
  ClearTxFifo(u);
  ClearRxFifo(u);
  u.thre_pending = false;
}

// Returns true if the interrupt line must be re-evaluated as a new request.
bool WriteRegister(Uart& u, uint32_t offset, uint32_t value) {
  switch (offset) {
    case kOffsetRbr:
      if ((u.lcr & UART_LCR_DLAB) != 0) {
        u.dll = value & 0xFFU;
      } else if (u.tx_fifo.size() < FifoDepth(u)) {
        PushTx(u, static_cast<uint8_t>(value));
      }
      return false;
    case kOffsetIer:
      if ((u.lcr & UART_LCR_DLAB) != 0) {
        u.dlh = value & 0xFFU;
        return false;
      }
      if ((value & UART_IER_ETBEI) != 0 && (u.ier & UART_IER_ETBEI) == 0 && u.tx_fifo.empty()) {
        u.thre_pending = true;
      }
      u.ier = value & 0x8FU;
      return true;
    case kOffsetIir: {  // FIFO control
      if (((value ^ u.fcr) & UART_FCR_FIFOE) != 0) {
        ClearTxFifo(u);
        ClearRxFifo(u);
      }
      if ((value & UART_FCR_RFIFOR) != 0) {
        ClearRxFifo(u);
      }
      if ((value & UART_FCR_XFIFOR) != 0) {
        ClearTxFifo(u);
      }
      u.fcr = value & (UART_FCR_FIFOE | UART_FCR_DMAM | 0xF0U);
      return false;
    }
    case kOffsetLcr:
      u.lcr = value & 0xFFU;
      return false;
    case kOffsetMcr:
      u.mcr = value & 0x3FU;
      return false;
    case kOffsetScr:
      u.scr = value & 0xFFU;
      return false;
    case kOffsetSrr:
      if ((value & UART_SRR_UR) != 0) {
        ResetUart(u);
      }
      if ((value & UART_SRR_RFR) != 0) {
        ClearRxFifo(u);
      }
      if ((value & UART_SRR_XFR) != 0) {
        ClearTxFifo(u);
      }
      return false;
    case kOffsetDlf:
      u.dlf = value & 0x3FU;
      return false;
    case kOffsetClkConfig:
      u.clk_config = value & (UART_CLK_SEL_Msk | UART_CLK_DIV_Msk);
      return false;
    default:
      return false;
  }
}

bool PollsAFullTransmitter(const Uart& u, uint32_t offset) {
  if (offset == kOffsetUsr) {
    return u.tx_fifo.size() >= FifoDepth(u);
  }
  if (offset == kOffsetLsr) {
    return !u.tx_fifo.empty() || u.tx_shifting;
  }
  return false;
}

}  // namespace

uint32_t sim_uart_read(uint32_t device, uint32_t offset) {
  CheckIndex(device, "sim_uart_read");
  Engine& engine = E();
  bool yield;
  uint32_t value;
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    engine.now_ps = NowPs(engine);
    Uart& u = engine.uarts[device];
    Update(engine, u);
    value = ReadRegister(u, offset, engine.now_ps);
    Update(engine, u);
    Plan(engine);
    yield = PollsAFullTransmitter(u, offset);
  }
  if (yield) {
    sched_yield();  // a busy-polling writer: let the others run meanwhile
  }
  return value;
}

void sim_uart_write(uint32_t device, uint32_t offset, uint32_t value) {
  CheckIndex(device, "sim_uart_write");
  Engine& engine = E();
  std::lock_guard<std::mutex> lock(engine.mutex);
  engine.now_ps = NowPs(engine);
  Uart& u = engine.uarts[device];
  Update(engine, u);
  const bool force_irq = WriteRegister(u, offset, value);
  Update(engine, u, force_irq);
  Plan(engine);
}

extern "C" {

void sim_uart_set_unpaced(uint32_t uart_index, bool unpaced) {
  CheckIndex(uart_index, "sim_uart_set_unpaced");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  U(uart_index).unpaced = unpaced;
  sim_serial_update_locked();
}

void sim_uart_set_cts_held(uint32_t uart_index, bool held) {
  CheckIndex(uart_index, "sim_uart_set_cts_held");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  U(uart_index).cts_held = held;
  sim_serial_update_locked();
}

void sim_uart_set_tap(uint32_t uart_index, SimUartTap tap, void* context) {
  CheckIndex(uart_index, "sim_uart_set_tap");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();  // what went out before belongs to the previous tap
  U(uart_index).tap = tap;
  U(uart_index).tap_context = context;
}

size_t sim_uart_feed_rx(uint32_t uart_index, const uint8_t* data, size_t size) {
  CheckIndex(uart_index, "sim_uart_feed_rx");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  Uart& u = U(uart_index);
  const size_t count = std::min(size, SIM_UART_WIRE_CAPACITY - u.wire_in.size());
  u.wire_in.insert(u.wire_in.end(), data, data + count);
  sim_serial_update_locked();
  return count;
}

void sim_uart_inject_line_status(uint32_t uart_index, uint32_t lsr_bits) {
  CheckIndex(uart_index, "sim_uart_inject_line_status");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  U(uart_index).lsr_errors |= lsr_bits & (UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI);
  sim_serial_update_locked();
}

bool sim_uart_rts_asserted(uint32_t uart_index) {
  CheckIndex(uart_index, "sim_uart_rts_asserted");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  return RtsAllows(U(uart_index));
}

SimUartStats sim_uart_get_stats(uint32_t uart_index) {
  CheckIndex(uart_index, "sim_uart_get_stats");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  return U(uart_index).stats;
}

void sim_uart_attach_wire(uint32_t uart_index, const SimUartWire* wire) {
  CheckIndex(uart_index, "sim_uart_attach_wire");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  Uart& u = U(uart_index);
  u.wire_attached = wire != nullptr;
  u.wire = wire != nullptr ? *wire : SimUartWire{};
  u.wire_hold = false;
  u.rx_space_wanted = false;
  sim_serial_update_locked();
}

size_t sim_uart_wire_rx_space(uint32_t uart_index) {
  CheckIndex(uart_index, "sim_uart_wire_rx_space");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  Uart& u = U(uart_index);
  const size_t space = WireRxSpace(u);
  if (space < SIM_UART_WIRE_CAPACITY / 2) {
    u.rx_space_wanted = true;
  }
  return space;
}

void sim_uart_wire_discard_rx(uint32_t uart_index) {
  CheckIndex(uart_index, "sim_uart_wire_discard_rx");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  U(uart_index).wire_in.clear();
}

void sim_uart_wire_release(uint32_t uart_index) {
  CheckIndex(uart_index, "sim_uart_wire_release");
  std::lock_guard<std::mutex> lock(E().mutex);
  sim_serial_update_locked();
  U(uart_index).wire_hold = false;
  sim_serial_update_locked();
}

void sim_serial_lock(void) { E().mutex.lock(); }

void sim_serial_unlock(void) { E().mutex.unlock(); }

void sim_serial_update_locked(void) {
  Engine& engine = E();
  engine.now_ps = NowPs(engine);
  for (Uart& u : engine.uarts) {
    Update(engine, u);
  }
  Plan(engine);
}

int sim_uart_data_register_index(uint32_t address) {
  for (uint32_t i = 0; i < SIM_UART_COUNT; i++) {
    const UART_Type& regs = sim_uart_registers[i];
    if (address == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&regs.RBR)) ||
        address == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&regs.THR))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool sim_uart_dma_read_locked(uint32_t uart_index, uint8_t* byte) {
  Engine& engine = E();
  Uart& u = engine.uarts[uart_index];
  if (u.rx_fifo.empty()) {
    return false;
  }
  *byte = PopRx(u, engine.now_ps);
  return true;
}

bool sim_uart_dma_write_locked(uint32_t uart_index, uint8_t byte) {
  Uart& u = U(uart_index);
  if (u.tx_fifo.size() >= FifoDepth(u)) {
    return false;
  }
  PushTx(u, byte);
  return true;
}

}  // extern "C"
