// The rotary encoder on the simulated QEI: a knob turned through the encoder's pins.
#include "qoro_hal/qoro_hal_qei.h"

#include <mutex>
#include <vector>

#include "platform/sim/device/sim_qei.h"
#include "tests/harness/qoro_test.h"
#include "tests/harness/wait_until.h"

namespace {

// The reports, as the input service would queue them from the interrupt.
struct Reports {
  std::mutex mutex;
  std::vector<int> deltas;

  std::vector<int> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return deltas;
  }
};

Reports reports;

void record_delta(int16_t delta, void* context) {
  auto* r = static_cast<Reports*>(context);
  std::lock_guard<std::mutex> lock(r->mutex);
  r->deltas.push_back(delta);
}

class QoroHalQei : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      sim_qei_set_manual_windows(true);
      qoro_test_run([] {
        qoro_hal_qei_init();
        qoro_hal_qei_set_delta_pos_callback(record_delta, &reports);
      });
    });
  }
  void SetUp() override {
    std::lock_guard<std::mutex> lock(reports.mutex);
    reports.deltas.clear();
  }

  static bool wait_reports(const std::vector<int>& expected) {
    return wait_until([&] { return reports.get() == expected; });
  }
  // The interrupt routine has finished with the window that closed last.
  static bool wait_window_handled() {
    return wait_until([] {
      return (QEI->QEI_INTR_STS & (QEI_INTR_VELOCITY_LESS | QEI_INTR_VELOCITY_COMP_OVER)) == 0;
    });
  }
  // The interrupt routine has finished starting a turn: velocity windows run, the position
  // events are acknowledged.
  static bool wait_turn_started() {
    return wait_until([] {
      return sim_qei_velocity_measuring() &&
             (QEI->QEI_INTR_STS & (QEI_INTR_POSITION_CNT_RESET | QEI_INTR_POSITION_CNT_MATCH)) == 0;
    });
  }
  // The interrupt routine has finished ending a turn: it waits for the next first step.
  static bool wait_turn_ended() {
    return wait_until([] {
      return !sim_qei_velocity_measuring() &&
             (QEI->QEI_INTR_MASK & (QEI_INTR_POSITION_CNT_RESET | QEI_INTR_POSITION_CNT_MATCH)) ==
                 0;
    });
  }
};

TEST_F(QoroHalQei, FirstStepThenEachWindowThenIdleForgetsThePosition) {
  sim_qei_turn(1);  // the first step reports at once
  ASSERT_TRUE(wait_reports({1}));
  ASSERT_TRUE(wait_turn_started());

  sim_qei_turn(2);
  ASSERT_TRUE(sim_qei_close_window());
  ASSERT_TRUE(wait_reports({1, 2}));
  ASSERT_TRUE(wait_window_handled());

  sim_qei_turn(-5);
  ASSERT_TRUE(sim_qei_close_window());
  ASSERT_TRUE(wait_reports({1, 2, -5}));
  ASSERT_TRUE(wait_window_handled());

  ASSERT_TRUE(sim_qei_close_window());  // a window without movement ends the turn
  ASSERT_TRUE(wait_turn_ended());
  EXPECT_EQ(sim_qei_position(), 0U);

  // The next turn counts from zero again, also backwards through the counter's wrap.
  sim_qei_turn(-1);
  ASSERT_TRUE(wait_reports({1, 2, -5, -1}));
  ASSERT_TRUE(wait_turn_started());
  ASSERT_TRUE(sim_qei_close_window());
  ASSERT_TRUE(wait_turn_ended());
  EXPECT_EQ(reports.get(), (std::vector<int>{1, 2, -5, -1}));
}

TEST_F(QoroHalQei, WindowsCloseOnTheirOwnWhileTheKnobTurns) {
  sim_qei_set_manual_windows(false);
  sim_qei_turn(3);
  sim_qei_turn(4);
  // Some reports, adding up to the turn, and then the turn ends by itself.
  ASSERT_TRUE(wait_until([] {
    int sum = 0;
    for (int delta : reports.get()) {
      sum += delta;
    }
    return sum == 7 && !sim_qei_velocity_measuring();
  }));
  sim_qei_set_manual_windows(true);
}

TEST(QoroHalQeiDeathTest, NullCallbackIsFatal) {
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_qei_set_delta_pos_callback(nullptr, nullptr); }),
                    "qoro_check failed");
}

}  // namespace
