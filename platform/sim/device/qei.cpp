// The simulated quadrature encoder interface and the board's encoder knob.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core_cm4.h"
#include "sim_clock.h"
#include "sim_gpio.h"
#include "sim_qei.h"

namespace {

// Each register has one exact offset; reads and writes match it exactly.
constexpr uint32_t kStatus = 0x00;
constexpr uint32_t kCtrlSet = 0x04;
constexpr uint32_t kCtrlClr = 0x08;
constexpr uint32_t kInit = 0x0C;
constexpr uint32_t kClkFreq = 0x10;
constexpr uint32_t kDeltaTime = 0x14;
constexpr uint32_t kVelocityCmp = 0x18;
constexpr uint32_t kPositionMatch = 0x1C;
constexpr uint32_t kPositionCnt = 0x20;
constexpr uint32_t kVelocity = 0x24;
constexpr uint32_t kIntrSts = 0x28;
constexpr uint32_t kIntrAck = 0x2C;
constexpr uint32_t kIntrMask = 0x30;
constexpr uint32_t kIntrUnmask = 0x34;

// The decoder watches HP pins 73 and 74, and only while they are muxed to kQeiFunction.
// sim_qei_turn drives ULP pins 9 and 10.
constexpr unsigned kPhaseAPin = 73;
constexpr unsigned kPhaseBPin = 74;
constexpr uint8_t kQeiFunction = 3;
constexpr unsigned kEncoderAUlpPin = 9;
constexpr unsigned kEncoderBUlpPin = 10;

using Clock = std::chrono::steady_clock;

// One mutex guards every field. cv wakes WindowThread when velocity timing inputs change. mask
// starts with every interrupt masked. position is 16-bit. window_counts is the signed count
// gathered in the current velocity window. asserted records whether an unmasked status bit was
// pending at the last Raise.
struct Model {
  std::mutex mutex;
  std::condition_variable cv;
  bool thread_started = false;
  uint32_t ctrl = 0;
  uint32_t init = 0;
  uint32_t clk_freq = 0;
  uint32_t delta_time = 0;
  uint32_t velocity_cmp = 0;
  uint32_t position_match = 0;
  uint32_t position = 0;
  int32_t window_counts = 0;
  uint32_t velocity = 0;
  uint32_t status = 0;
  uint32_t mask = QEI_INTR_ALL;
  bool asserted = false;
  bool phase_a = false;
  bool phase_b = false;
  bool manual_windows = false;
  Clock::time_point window_start;
};

Model& M() {
  static Model* model = new Model;  // never destroyed: threads outlive statics
  return *model;
}

bool Clocked() { return (sim_clock_enabled_bits(1) & M4CLK_REG2_QEI_PCLK) != 0; }

// Raises interrupt 49 for status bits that became due; called with the lock held.
void Raise(Model& m, uint32_t new_bits) {
  // The IRQ is pended when unmasked pending bits appear where there were none, or when a newly
  // latched bit is unmasked. Callers that pass 0 (ack, mask, unmask) can only pend on the first of
  // these cases. Example: an unmasked bit is already pending and a masked bit latches, so there is
  // no new pend.
  const bool asserted = (m.status & ~m.mask) != 0;
  if (asserted && (!m.asserted || (new_bits & ~m.mask) != 0)) {
    NVIC_SetPendingIRQ(QEI_IRQn);
  }
  m.asserted = asserted;
}

void Latch(Model& m, uint32_t bits) {
  // Status bits stay set until the firmware writes them to kIntrAck.
  m.status |= bits;
  Raise(m, bits);
}

void Count(Model& m, int step) {
  const uint32_t before = m.position;
  // Position wraps in 16 bits. +1 from 0xFFFF gives 0 and −1 from 0 gives 0xFFFF, and both latch
  // POSITION_CNT_RESET. The match is checked against the updated position.
  m.position = (m.position + static_cast<uint32_t>(step)) & 0xFFFFU;
  m.window_counts += step;
  uint32_t events = 0;
  if ((step > 0 && before == 0xFFFFU) || (step < 0 && before == 0)) {
    events |= QEI_INTR_POSITION_CNT_RESET;
  }
  if (m.position == (m.position_match & 0xFFFFU)) {
    events |= QEI_INTR_POSITION_CNT_MATCH;
  }
  if (events != 0) {
    Latch(m, events);
  }
}

// Decodes one change of the phase inputs; called with the lock held.
void PhasesChanged(Model& m, bool a, bool b) {
  const bool a_edge = a != m.phase_a;
  const bool b_edge = b != m.phase_b;
  // The stored phases are updated even when no count results, so the next edge is judged against
  // the real levels.
  m.phase_a = a;
  m.phase_b = b;
  if (!Clocked() || (a_edge && b_edge)) {
    return;  // unclocked, or both phases at once: no direction can be decoded
  }
  // X1 counts only rising A edges, with B high meaning backward. X2 counts every A edge. X4 counts
  // every edge of either phase. Example, X4 forward from (1,1): A falls to (0,1), a != b, +1; B
  // falls to (0,0), a == b, +1. Any other mode value counts nothing.
  switch (m.init & 3U) {
    case QEI_ENCODING_MODE_X1:
      if (a_edge && a) {
        Count(m, b ? -1 : 1);
      }
      break;
    case QEI_ENCODING_MODE_X2:
      if (a_edge) {
        Count(m, a != b ? 1 : -1);
      }
      break;
    case QEI_ENCODING_MODE_X4:
      if (a_edge) {
        Count(m, a != b ? 1 : -1);
      } else if (b_edge) {
        Count(m, a == b ? 1 : -1);
      }
      break;
    default:
      break;
  }
}

void OnPin(SimGpioDomain domain, unsigned pin, const SimGpioPinState& state, void* context) {
  (void)context;
  if (domain != SimGpioDomainHp || (pin != kPhaseAPin && pin != kPhaseBPin)) {
    return;
  }
  // An unmuxed phase reads as low, so changing the pin mux alone can produce an edge. The phase
  // that did not change keeps its stored level.
  const bool level = state.function == kQeiFunction && state.input_level;
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  PhasesChanged(m, pin == kPhaseAPin ? level : m.phase_a, pin == kPhaseBPin ? level : m.phase_b);
}

// Registers the pin observer during static initialization. sim_qei_read's reference keeps this
// constant in use.
const bool kObserving = (sim_gpio_add_observer(OnPin, nullptr), true);

void CloseWindowLocked(Model& m) {
  // The velocity register holds the window's signed count as 16-bit two's complement, so −3 reads
  // 0xFFFD. Its magnitude 3 is then compared with velocity_cmp. A magnitude equal to velocity_cmp
  // latches COMP_OVER, and every close latches exactly one of the two bits.
  m.velocity = static_cast<uint32_t>(m.window_counts) & 0xFFFFU;
  const uint32_t magnitude = static_cast<uint32_t>(std::abs(m.window_counts));
  m.window_counts = 0;
  m.window_start = Clock::now();
  Latch(m, magnitude < m.velocity_cmp ? QEI_INTR_VELOCITY_LESS : QEI_INTR_VELOCITY_COMP_OVER);
}

Clock::duration WindowLength(const Model& m) {
  // The window lasts delta_time × (clk_freq + 1) core cycles, with a SystemCoreClock of 0 treated
  // as 1. Example: 1000 × 32 cycles at 32 MHz is 1 ms. Given the register masks, the products stay
  // within 64 bits.
  const uint64_t cycles = static_cast<uint64_t>(m.delta_time) * (m.clk_freq + 1);
  return std::chrono::nanoseconds(cycles * 1000000000ULL / (SystemCoreClock ? SystemCoreClock : 1));
}

// Holds the lock except while waiting. Each pass re-evaluates the state, so spurious wakeups and
// changes to the timing inputs are handled. A late window closes once and the next window starts
// from now; there is no catch-up.
void WindowThread() {
  Model& m = M();
  std::unique_lock<std::mutex> lock(m.mutex);
  for (;;) {
    const bool timed = (m.ctrl & QEI_CTRL_VELOCITY_MEASURE) != 0 && !m.manual_windows &&
                       m.delta_time != 0 && Clocked();
    if (!timed) {
      m.cv.wait(lock);
      continue;
    }
    const Clock::time_point end = m.window_start + WindowLength(m);
    if (Clock::now() >= end) {
      CloseWindowLocked(m);
      continue;
    }
    m.cv.wait_until(lock, end);
  }
}

void WakeWindows(Model& m) {
  // The thread is created lazily, once, under the lock, and detached.
  if (!m.thread_started) {
    m.thread_started = true;
    std::thread(WindowThread).detach();
  }
  m.cv.notify_all();
}

void SetControl(Model& m, uint32_t bits) {
  // The reset bit zeroes position without latching an event and is not kept in ctrl.
  if ((bits & QEI_CTRL_POSITION_CNT_RESET) != 0) {
    m.position = 0;
  }
  // Enabling measurement while it is already on does not restart the window.
  if ((bits & QEI_CTRL_VELOCITY_MEASURE) != 0 && (m.ctrl & QEI_CTRL_VELOCITY_MEASURE) == 0) {
    m.ctrl |= QEI_CTRL_VELOCITY_MEASURE;
    m.window_counts = 0;
    m.window_start = Clock::now();
    WakeWindows(m);
  }
}

}  // namespace

QEI_Type sim_qei_registers = {
    {sim_qei_read, sim_qei_write, 0, kStatus},
    {sim_qei_read, sim_qei_write, 0, kCtrlSet},
    {sim_qei_read, sim_qei_write, 0, kCtrlClr},
    {sim_qei_read, sim_qei_write, 0, kInit},
    {sim_qei_read, sim_qei_write, 0, kClkFreq},
    {sim_qei_read, sim_qei_write, 0, kDeltaTime},
    {sim_qei_read, sim_qei_write, 0, kVelocityCmp},
    {sim_qei_read, sim_qei_write, 0, kPositionMatch},
    {sim_qei_read, sim_qei_write, 0, kPositionCnt},
    {sim_qei_read, sim_qei_write, 0, kVelocity},
    {sim_qei_read, sim_qei_write, 0, kIntrSts},
    {sim_qei_read, sim_qei_write, 0, kIntrAck},
    {sim_qei_read, sim_qei_write, 0, kIntrMask},
    {sim_qei_read, sim_qei_write, 0, kIntrUnmask},
};

uint32_t sim_qei_read(uint32_t device, uint32_t offset) {
  (void)device;
  (void)kObserving;
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (!Clocked()) {
    return 0;
  }
  switch (offset) {
    case kStatus:
      // Live phase levels: bit 0 is A, bit 1 is B.
      return (m.phase_a ? 1U : 0U) | (m.phase_b ? 2U : 0U);
    // Set and clear both read ctrl, and mask and unmask both read mask. Ack reads 0.
    case kCtrlSet:
    case kCtrlClr:
      return m.ctrl;
    case kInit:
      return m.init;
    case kClkFreq:
      return m.clk_freq;
    case kDeltaTime:
      return m.delta_time;
    case kVelocityCmp:
      return m.velocity_cmp;
    case kPositionMatch:
      return m.position_match;
    case kPositionCnt:
      return m.position;
    case kVelocity:
      return m.velocity;
    case kIntrSts:
      return m.status;
    case kIntrMask:
    case kIntrUnmask:
      return m.mask;
    default:
      return 0;
  }
}

void sim_qei_write(uint32_t device, uint32_t offset, uint32_t value) {
  (void)device;
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (!Clocked()) {
    return;
  }
  switch (offset) {
    case kCtrlSet:
      SetControl(m, value);
      break;
    case kCtrlClr:
      // Only the velocity-measure bit can be cleared, and the window thread is woken so it stops
      // timing.
      m.ctrl &= ~(value & QEI_CTRL_VELOCITY_MEASURE);
      m.cv.notify_all();
      break;
    case kInit:
      m.init = value & 3U;
      break;
    case kClkFreq:
      m.clk_freq = value & 0x1FFU;
      m.cv.notify_all();
      break;
    case kDeltaTime:
      m.delta_time = value & 0xFFFFFU;
      m.cv.notify_all();
      break;
    case kVelocityCmp:
      m.velocity_cmp = value;
      break;
    case kPositionMatch:
      m.position_match = value & 0xFFFFU;
      break;
    case kPositionCnt:
      m.position = value & 0xFFFFU;
      break;
    case kIntrAck:
      // Writing 1 to a bit acknowledges it. The Raise calls in this case and the next two pend the
      // IRQ if unmasking reveals a pending bit.
      m.status &= ~value;
      Raise(m, 0);
      break;
    case kIntrMask:
      m.mask |= value & QEI_INTR_ALL;
      Raise(m, 0);
      break;
    case kIntrUnmask:
      m.mask &= ~value;
      Raise(m, 0);
      break;
    default:
      break;
  }
}

// Each detent flips both phases; the order of the two flips gives the direction. With 0 the loop
// does not run, and negative values step by −1. The knob's levels persist across calls, and
// knob_mutex keeps concurrent turns from interleaving their flips. In X4 a detent counts 2, in X2
// it counts 1, and in X1 every other detent counts 1, because only the rising A edge of an
// (0,0)→(1,1) detent is counted.
void sim_qei_turn(int detents) {
  // The knob's mechanics: the phases rest at both-open (1, 1) or both-closed (0, 0).
  static std::mutex knob_mutex;
  static bool a = true;
  static bool b = true;
  std::lock_guard<std::mutex> lock(knob_mutex);
  auto apply = [](unsigned pin, bool level) {
    // A high level is produced by not driving the pin, a low level by driving it low.
    sim_gpio_drive(SimGpioDomainUlp, pin, level ? SimGpioDriveNone : SimGpioDriveLow);
  };
  const int direction = detents > 0 ? 1 : -1;
  for (int i = 0; i != detents; i += direction) {
    // Forward, A leads: from (1, 1) A falls, then B; from (0, 0) A rises, then B.
    const bool target = !a;
    if (direction > 0) {
      a = target;
      apply(kEncoderAUlpPin, a);
      b = target;
      apply(kEncoderBUlpPin, b);
    } else {
      b = target;
      apply(kEncoderBUlpPin, b);
      a = target;
      apply(kEncoderAUlpPin, a);
    }
  }
}

// The test queries ignore clock gating.
uint32_t sim_qei_position(void) {
  std::lock_guard<std::mutex> lock(M().mutex);
  return M().position;
}

bool sim_qei_velocity_measuring(void) {
  std::lock_guard<std::mutex> lock(M().mutex);
  return (M().ctrl & QEI_CTRL_VELOCITY_MEASURE) != 0;
}

void sim_qei_set_manual_windows(bool manual) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.manual_windows = manual;
  // Restarting the window means returning to timed mode begins a fresh window instead of closing
  // one at once.
  m.window_start = Clock::now();
  m.cv.notify_all();
}

// Closes a window on demand in either mode. Returns false while measurement is off or the QEI is
// unclocked.
bool sim_qei_close_window(void) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if ((m.ctrl & QEI_CTRL_VELOCITY_MEASURE) == 0 || !Clocked()) {
    return false;
  }
  CloseWindowLocked(m);
  return true;
}
