// The simulated motor-control PWM unit.
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "sim_clock.h"
#include "sim_core.h"
#include "sim_mcpwm.h"

namespace {

// The per-channel registers sit in 16-byte banks at 0x00–0x40 and 0x60, one word per channel. An
// offset splits into its bank (offset & ~0xF) and its channel ((offset & 0xF) / 4). For example,
// 0x28 is the duty bank, channel 2. The global registers at 0x50–0x74 match no bank and are
// matched by their exact offset.
constexpr uint32_t kPeriodBase = 0x00;
constexpr uint32_t kCounterStartBase = 0x10;
constexpr uint32_t kDutyBase = 0x20;
constexpr uint32_t kCounterBase = 0x30;
constexpr uint32_t kParamBase = 0x40;
constexpr uint32_t kCtrlA = 0x50;
constexpr uint32_t kCtrlB = 0x54;
constexpr uint32_t kOverrideBase = 0x60;
constexpr uint32_t kPolarity = 0x70;
constexpr uint32_t kRun = 0x74;
// Bit 1 of the polarity register. Bit 0 is set only through mcpwm_set_output_polarity.
// OutputLevelLocked inverts the level while this bit is clear.
constexpr uint32_t kPolarityHighSide = 1U << 1;

// The counter is not stored as it ticks. While the channel runs, it is computed from the time
// elapsed since base_ns, added to counter_base. A new channel starts with its override enabled, so
// its output level stays 0 until the firmware clears the override.
struct Channel {
  uint32_t period = 0;
  uint32_t counter_start = 0;
  uint32_t duty = 0;
  uint32_t param = 0;
  uint32_t override_ctrl = MCPWM_OVERRIDE_ENABLE;
  bool running = false;
  uint32_t counter_base = 0;  // counter value at base_ns
  int64_t base_ns = 0;
};

// One mutex guards every field, including the observer list. Observers are called with this mutex
// held, so an observer that calls a function here that locks the mutex would deadlock on the
// non-recursive std::mutex.
struct Model {
  std::mutex mutex;
  Channel channels[SIM_MCPWM_CHANNELS];
  uint32_t ctrl_a = 0;
  uint32_t ctrl_b = 0;
  uint32_t polarity = 0;
  std::vector<std::pair<void (*)(void*), void*>> observers;
};

Model& M() {
  static Model* model = new Model;  // never destroyed: threads outlive statics
  return *model;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// While the MCPWM clock bit in enable word 1 is clear, register reads return 0, and register
// writes and driver calls change nothing.
bool Clocked() { return (sim_clock_enabled_bits(1) & M4CLK_REG2_MCPWM_PCLK) != 0; }

// A stopped channel returns its frozen value. A running one converts elapsed ns to core cycles,
// shifts them right by the prescale field, and wraps at period + 1. Example: period 99,
// counter_base 10, prescale 2, 1000 cycles gives 250 ticks and (10 + 250) % 100 = 60. With period
// 0 the counter always reads 0.
uint32_t Counter(const Channel& ch) {
  if (!ch.running) {
    return ch.counter_base;
  }
  const uint64_t cycles = sim_core_ns_to_cycles(static_cast<uint64_t>(NowNs() - ch.base_ns));
  const uint64_t ticks = cycles >> (ch.param & MCPWM_PARAM_PRE_SCALE_MASK);
  const uint64_t wrap = static_cast<uint64_t>(ch.period) + 1;
  return static_cast<uint32_t>((ch.counter_base + ticks) % wrap);
}

void Notify(Model& m) {
  for (const auto& [observer, context] : m.observers) {
    observer(context);
  }
}

// The level is 0 when the channel is stopped, overridden or has period 0; the period check also
// avoids dividing by zero. Duty is clamped to the period and scaled to 0..256 with rounding.
// Example: duty 50, period 100 gives (12800 + 50) / 100 = 128, and duty = period gives 256, which
// is capped to 255.
unsigned OutputLevelLocked(const Model& m, unsigned channel) {
  const Channel& ch = m.channels[channel];
  if (!ch.running || (ch.override_ctrl & MCPWM_OVERRIDE_ENABLE) != 0 || ch.period == 0) {
    return 0;
  }
  const uint64_t duty = ch.duty < ch.period ? ch.duty : ch.period;
  uint64_t level = (duty * 256 + ch.period / 2) / ch.period;
  if (level > 255) {
    level = 255;
  }
  // With the high-side bit clear the level is inverted, so 128 becomes 127.
  if ((m.polarity & kPolarityHighSide) == 0) {
    level = 255 - level;
  }
  return static_cast<unsigned>(level);
}

// Bank registers are tried first; only offsets outside every bank reach the exact-offset switch.
// Offsets that match nothing read 0.
uint32_t ReadLocked(Model& m, uint32_t offset) {
  const unsigned index = (offset & 0xFU) / 4;
  switch (offset & ~0xFU) {
    case kPeriodBase:
      return m.channels[index].period;
    case kCounterStartBase:
      return m.channels[index].counter_start;
    case kDutyBase:
      return m.channels[index].duty;
    case kCounterBase:
      return Counter(m.channels[index]);
    case kParamBase:
      return m.channels[index].param;
    case kOverrideBase:
      return m.channels[index].override_ctrl;
    default:
      break;
  }
  switch (offset) {
    case kCtrlA:
      return m.ctrl_a;
    case kCtrlB:
      return m.ctrl_b;
    case kPolarity:
      return m.polarity;
    // Bit i is set while channel i runs.
    case kRun: {
      uint32_t bits = 0;
      for (unsigned i = 0; i < SIM_MCPWM_CHANNELS; i++) {
        bits |= m.channels[i].running ? (1U << i) : 0U;
      }
      return bits;
    }
    default:
      return 0;
  }
}

// Period, counter start and duty keep 16 bits. A period written here does not restart the
// counter's time base, unlike mcpwm_set_time_period.
void WriteLocked(Model& m, uint32_t offset, uint32_t value) {
  const unsigned index = (offset & 0xFU) / 4;
  switch (offset & ~0xFU) {
    case kPeriodBase:
      m.channels[index].period = value & 0xFFFFU;
      return;
    case kCounterStartBase:
      m.channels[index].counter_start = value & 0xFFFFU;
      return;
    case kDutyBase:
      m.channels[index].duty = value & 0xFFFFU;
      return;
    // The counter is read-only through registers; it moves only through mcpwm_set_time_period,
    // mcpwm_counter_reset, start and stop.
    case kCounterBase:
      return;
    case kParamBase:
      m.channels[index].param = value;
      return;
    case kOverrideBase:
      m.channels[index].override_ctrl = value & MCPWM_OVERRIDE_ENABLE;
      return;
    default:
      break;
  }
  switch (offset) {
    case kCtrlA:
      m.ctrl_a = value;
      break;
    case kCtrlB:
      m.ctrl_b = value;
      break;
    case kPolarity:
      m.polarity = value & 3U;
      break;
    default:
      break;
  }
}

// Runs `change` on the model if its clock runs, then tells the observers.
template <typename Change>
void Modify(Change change) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  // When unclocked, the change is skipped and no observer is told.
  if (!Clocked()) {
    return;
  }
  change(m);
  Notify(m);
}

}  // namespace

MCPWM_Type sim_mcpwm_registers = {
    {sim_mcpwm_read, sim_mcpwm_write, 0, kPeriodBase, 4},
    {sim_mcpwm_read, sim_mcpwm_write, 0, kCounterStartBase, 4},
    {sim_mcpwm_read, sim_mcpwm_write, 0, kDutyBase, 4},
    {sim_mcpwm_read, sim_mcpwm_write, 0, kCounterBase, 4},
    {sim_mcpwm_read, sim_mcpwm_write, 0, kParamBase, 4},
    {sim_mcpwm_read, sim_mcpwm_write, 0, kCtrlA},
    {sim_mcpwm_read, sim_mcpwm_write, 0, kCtrlB},
    {sim_mcpwm_read, sim_mcpwm_write, 0, kOverrideBase, 4},
    {sim_mcpwm_read, sim_mcpwm_write, 0, kPolarity},
    {sim_mcpwm_read, sim_mcpwm_write, 0, kRun},
};

uint32_t sim_mcpwm_read(uint32_t device, uint32_t offset) {
  (void)device;
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (!Clocked()) {
    return 0;
  }
  return ReadLocked(m, offset);
}

void sim_mcpwm_write(uint32_t device, uint32_t offset, uint32_t value) {
  (void)device;
  // Every clocked register write notifies the observers, even one that changes nothing.
  Modify([&](Model& m) { WriteLocked(m, offset, value); });
}

extern "C" rsi_error_t mcpwm_set_output_polarity(MCPWM_Type* mcpwm,
                                                 uint8_t polarity_l,
                                                 uint8_t polarity_h) {
  (void)mcpwm;
  Modify([&](Model& m) {
    // Any nonzero argument sets its side; the whole register is replaced.
    m.polarity = (polarity_l != 0 ? 1U : 0U) | (polarity_h != 0 ? kPolarityHighSide : 0U);
  });
  return RSI_OK;
}

extern "C" rsi_error_t mcpwm_set_time_period(MCPWM_Type* mcpwm,
                                             uint8_t channel,
                                             uint16_t period,
                                             uint16_t counter_start) {
  (void)mcpwm;
  // A bad channel is rejected before locking. A clocked-off call still returns RSI_OK without
  // changing anything.
  if (channel >= SIM_MCPWM_CHANNELS) {
    return INVALID_PARAMETERS;
  }
  Modify([&](Model& m) {
    Channel& ch = m.channels[channel];
    ch.period = period;
    ch.counter_start = counter_start;
    // The counter restarts at counter_start from now. A stopped channel then reads counter_start
    // until it is started.
    ch.counter_base = counter_start;
    ch.base_ns = NowNs();
  });
  return RSI_OK;
}

extern "C" void mcpwm_set_output_mode(MCPWM_Type* mcpwm, bool independent, uint8_t channel) {
  (void)mcpwm;
  if (channel >= SIM_MCPWM_CHANNELS) {
    return;
  }
  Modify([&](Model& m) {
    uint32_t& param = m.channels[channel].param;
    param = independent ? (param | MCPWM_PARAM_INDEPENDENT) : (param & ~MCPWM_PARAM_INDEPENDENT);
  });
}

extern "C" void mcpwm_set_base_timer_mode(MCPWM_Type* mcpwm, uint8_t mode, uint8_t channel) {
  (void)mcpwm;
  if (channel >= SIM_MCPWM_CHANNELS) {
    return;
  }
  Modify([&](Model& m) {
    uint32_t& param = m.channels[channel].param;
    param =
        (param & ~MCPWM_PARAM_BASE_MODE_MASK) |
        ((static_cast<uint32_t>(mode) << MCPWM_PARAM_BASE_MODE_POS) & MCPWM_PARAM_BASE_MODE_MASK);
  });
}

extern "C" rsi_error_t mcpwm_period_control_config(MCPWM_Type* mcpwm,
                                                   uint32_t post_scale,
                                                   uint32_t pre_scale,
                                                   uint8_t channel) {
  (void)mcpwm;
  // Each scale must fit 0..15. The prescale is ORed in unshifted and Counter uses it directly as a
  // shift, so pre_scale 3 divides the core cycles by 8.
  if (channel >= SIM_MCPWM_CHANNELS || post_scale > 15 || pre_scale > 15) {
    return INVALID_PARAMETERS;
  }
  Modify([&](Model& m) {
    uint32_t& param = m.channels[channel].param;
    param = (param & ~(MCPWM_PARAM_PRE_SCALE_MASK | MCPWM_PARAM_POST_SCALE_MASK)) | pre_scale |
            (post_scale << MCPWM_PARAM_POST_SCALE_POS);
  });
  return RSI_OK;
}

extern "C" rsi_error_t mcpwm_start(MCPWM_Type* mcpwm, uint8_t channel) {
  (void)mcpwm;
  if (channel >= SIM_MCPWM_CHANNELS) {
    return INVALID_PARAMETERS;
  }
  Modify([&](Model& m) {
    Channel& ch = m.channels[channel];
    // Starting a running channel does nothing. Otherwise the time base restarts now, so counting
    // resumes from the value frozen at the last stop.
    if (!ch.running) {
      ch.base_ns = NowNs();
      ch.running = true;
    }
  });
  return RSI_OK;
}

extern "C" rsi_error_t mcpwm_stop(MCPWM_Type* mcpwm, uint8_t channel) {
  (void)mcpwm;
  if (channel >= SIM_MCPWM_CHANNELS) {
    return INVALID_PARAMETERS;
  }
  Modify([&](Model& m) {
    Channel& ch = m.channels[channel];
    if (ch.running) {
      // Freeze the counter before clearing running, because Counter reads running to decide
      // whether time advances.
      ch.counter_base = Counter(ch);
      ch.running = false;
    }
  });
  return RSI_OK;
}

extern "C" void mcpwm_counter_reset(MCPWM_Type* mcpwm, uint8_t channel) {
  (void)mcpwm;
  if (channel >= SIM_MCPWM_CHANNELS) {
    return;
  }
  Modify([&](Model& m) {
    Channel& ch = m.channels[channel];
    // The counter restarts at 0 from now; a stopped channel stays at 0.
    ch.counter_base = 0;
    ch.base_ns = NowNs();
  });
}

// A snapshot for the board program and tests. It ignores clock gating, and an out-of-range channel
// yields a default-constructed value.
SimMcpwmChannel sim_mcpwm_channel(unsigned channel) {
  if (channel >= SIM_MCPWM_CHANNELS) {
    return SimMcpwmChannel{};
  }
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  const Channel& ch = m.channels[channel];
  return SimMcpwmChannel{
      ch.running, (ch.override_ctrl & MCPWM_OVERRIDE_ENABLE) != 0, ch.period, ch.duty, Counter(ch)};
}

// Returns 0..255, or 0 for a bad channel or while unclocked.
unsigned sim_mcpwm_output_level(unsigned channel) {
  if (channel >= SIM_MCPWM_CHANNELS) {
    return 0;
  }
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (!Clocked()) {
    return 0;
  }
  return OutputLevelLocked(m, channel);
}

void sim_mcpwm_add_observer(void (*observer)(void* context), void* context) {
  Model& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Observers are only ever appended and are never removed.
  m.observers.emplace_back(observer, context);
}
