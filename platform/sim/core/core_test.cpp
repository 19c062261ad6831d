// Tests of the simulated core: masking and handler exclusion, dispatch order, SysTick, the cycle
// counter and the crash halt.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core_cm4.h"
#include "sim_core.h"
#include "tests/harness/wait_until.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A RAM copy of the vector table whose device entries the tests fill in.
SimCoreVector g_ram_vectors[SIM_CORE_VECTOR_COUNT];

// Device interrupt n's vector sits after the 16 core exception entries, so IRQ 3 lands in entry
// 19. VTOR is pointed at the RAM copy again so the patched entry is the one used.
void InstallHandler(IRQn_Type irqn, SimCoreVector handler) {
  g_ram_vectors[16 + irqn] = handler;
  SCB->VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_ram_vectors));
}

// Each test starts from a RAM copy of the default table that it can patch, and ends with every
// device IRQ disabled, unpended and at priority 0, SysTick stopped and VTOR back on the default
// table.
class CoreTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < SIM_CORE_VECTOR_COUNT; ++i) {
      g_ram_vectors[i] = __Vectors[i];
    }
    SCB->VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_ram_vectors));
  }
  void TearDown() override {
    for (int irq = 0; irq < SIM_CORE_DEVICE_IRQ_COUNT; ++irq) {
      NVIC_DisableIRQ(irq);
      NVIC_ClearPendingIRQ(irq);
      NVIC_SetPriority(irq, 0);
    }
    SysTick->CTRL = 0;
    SCB->VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__Vectors));
  }
};

TEST_F(CoreTest, ThreadModeAndHandlerModeReportTheirExceptionNumber) {
  EXPECT_EQ(__get_IPSR(), 0U);
  uint32_t seen = 0;
  // Exception 23 is device IRQ 7; thread mode reports 0 before and after the handler returns.
  sim_core_run_as_handler(
      16 + 7, [](void* arg) { *static_cast<uint32_t*>(arg) = __get_IPSR(); }, &seen);
  EXPECT_EQ(seen, 23U);
  EXPECT_EQ(__get_IPSR(), 0U);
}

TEST_F(CoreTest, MaskRegistersReadBackPerThread) {
  __disable_irq();
  EXPECT_EQ(__get_PRIMASK(), 1U);
  uint32_t other_primask = 99;
  // PRIMASK is per thread: another thread still reads 0 while this one has it set.
  std::thread([&] { other_primask = __get_PRIMASK(); }).join();
  EXPECT_EQ(other_primask, 0U);
  __enable_irq();
  EXPECT_EQ(__get_PRIMASK(), 0U);

  __set_BASEPRI(0x40);
  // BASEPRI_MAX only ever lowers the value: 0x80 is numerically above 0x40 and leaves it alone,
  // while 0x14 below replaces it.
  __set_BASEPRI_MAX(0x80);  // less urgent: ignored
  EXPECT_EQ(__get_BASEPRI(), 0x40U);
  __set_BASEPRI_MAX(0x14);
  EXPECT_EQ(__get_BASEPRI(), 0x14U);
  __set_BASEPRI(0);
  EXPECT_EQ(__get_BASEPRI(), 0U);
}

// Shared with handlers that run outside the test thread, so they are atomic.
std::atomic<bool> g_thread_inside{false};
std::atomic<bool> g_handler_saw_thread_inside{false};
std::atomic<int> g_handler_runs{0};

void RecordOverlapHandler() {
  if (g_thread_inside.load()) {
    g_handler_saw_thread_inside = true;
  }
  g_handler_runs++;
}

TEST_F(CoreTest, MaskingHoldsOffHandlersUntilUnmasked) {
  struct Case {
    const char* name;
    void (*mask)();
    void (*unmask)();
  };
  const Case cases[] = {
      {"PRIMASK", [] { __disable_irq(); }, [] { __enable_irq(); }},
      {"BASEPRI", [] { __set_BASEPRI(0x14); }, [] { __set_BASEPRI(0); }},
  };
  InstallHandler(3, RecordOverlapHandler);
  NVIC_EnableIRQ(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_handler_runs = 0;
    g_handler_saw_thread_inside = false;
    c.mask();
    // Cleared again before unmasking; if the handler ever sees it set, it ran inside the masked
    // window.
    g_thread_inside = true;
    NVIC_SetPendingIRQ(3);
    // Give the interrupt context every chance to run the handler while we are masked.
    const auto until = Clock::now() + milliseconds(30);
    // A busy spin keeps this thread running, and still masked, for the full 30 ms.
    while (Clock::now() < until) {
    }
    EXPECT_EQ(g_handler_runs.load(), 0);
    EXPECT_EQ(NVIC_GetPendingIRQ(3), 1U);
    g_thread_inside = false;
    c.unmask();
    EXPECT_TRUE(wait_until([] { return g_handler_runs.load() == 1; }));
    EXPECT_FALSE(g_handler_saw_thread_inside.load());
  }
}

TEST_F(CoreTest, MaskedSectionsOfThreadsAndHandlersNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // The read, yield, write sequence loses an increment or trips the inside count whenever two
  // masked sections overlap.
  long counter = 0;  // guarded only by masking
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  auto section = [&] {
    if (inside.fetch_add(1) != 0) {
      overlap = true;
    }
    const long value = counter;
    std::this_thread::yield();
    counter = value + 1;
    inside.fetch_sub(1);
  };
  // The handler callback is a captureless lambda taking a void pointer, so the section lambda is
  // passed through this struct by address.
  struct HandlerArg {
    decltype(section)* body;
  } handler_arg{&section};
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    while (!stop) {
      sim_core_run_as_handler(
          16 + 9, [](void* arg) { (*static_cast<HandlerArg*>(arg)->body)(); }, &handler_arg);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // (i + t) alternates the mask kind each round and offsets threads, so BASEPRI and PRIMASK
        // sections compete at the same time.
        if ((i + t) % 2 == 0) {
          __set_BASEPRI(0x14);
          __set_BASEPRI(0x14);  // nested by the same thread
          section();
          __set_BASEPRI(0);
        } else {
          __disable_irq();
          section();
          __enable_irq();
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  stop = true;
  interrupter.join();
  EXPECT_FALSE(overlap.load());
  // At least 4 × 2000 = 8000 increments come from the threads; handler runs only add more, so any
  // lost update shows as a lower count.
  EXPECT_GE(counter, static_cast<long>(kThreads * kRounds));
}

// Handlers append here while the test thread polls the size, hence the mutex.
std::mutex g_order_mutex;
std::vector<int> g_order;

// One instantiation per IRQ, because a vector entry is a plain function with no argument to say
// which line fired.
template <int kIrq>
void OrderHandler() {
  std::lock_guard<std::mutex> lock(g_order_mutex);
  g_order.push_back(kIrq);
}

TEST_F(CoreTest, PendingInterruptsRunMostUrgentFirstThenLowerNumber) {
  InstallHandler(10, OrderHandler<10>);
  InstallHandler(11, OrderHandler<11>);
  InstallHandler(12, OrderHandler<12>);
  InstallHandler(13, OrderHandler<13>);
  NVIC_SetPriority(10, 40);
  NVIC_SetPriority(11, 5);
  NVIC_SetPriority(12, 40);
  NVIC_SetPriority(13, 5);
  EXPECT_EQ(NVIC_GetPriority(11), 5U);
  g_order.clear();
  // With PRIMASK set nothing dispatches until all four are pending. The pend order 12, 10, 13, 11
  // differs from the expected order, so it cannot be what decides.
  __disable_irq();
  for (int irq : {12, 10, 13, 11}) {
    NVIC_EnableIRQ(irq);
    NVIC_SetPendingIRQ(irq);
  }
  __enable_irq();
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lock(g_order_mutex);
    return g_order.size() == 4;
  }));
  // Priority 5 beats 40; within a priority the lower number runs first: 11 before 13, and 10
  // before 12.
  EXPECT_EQ(g_order, (std::vector<int>{11, 13, 10, 12}));
}

TEST_F(CoreTest, DisabledInterruptStaysPendingUntilEnabled) {
  g_handler_runs = 0;
  InstallHandler(20, RecordOverlapHandler);
  // Pending a disabled interrupt only sets its pending bit. Enabling it later dispatches once and
  // clears the bit.
  NVIC_SetPendingIRQ(20);
  EXPECT_EQ(NVIC_GetEnableIRQ(20), 0U);
  EXPECT_EQ(NVIC_GetPendingIRQ(20), 1U);
  EXPECT_EQ(g_handler_runs.load(), 0);
  NVIC_EnableIRQ(20);
  EXPECT_TRUE(wait_until([] { return g_handler_runs.load() == 1; }));
  EXPECT_EQ(NVIC_GetPendingIRQ(20), 0U);
}

TEST_F(CoreTest, CoreExceptionPrioritiesLiveInSystemHandlerPriorityRegisters) {
  NVIC_SetPriority(SysTick_IRQn, 63);
  NVIC_SetPriority(PendSV_IRQn, 62);
  // SysTick is exception 15 and PendSV 14. Their bytes are SHP[15 − 4] and SHP[14 − 4]. Priorities
  // are stored shifted left by 2, so 63 becomes 252.
  EXPECT_EQ(SCB->SHP[11], 63U << 2);
  EXPECT_EQ(SCB->SHP[10], 62U << 2);
  EXPECT_EQ(NVIC_GetPriority(SysTick_IRQn), 63U);
  NVIC_SetPriorityGrouping(3);
  EXPECT_EQ(NVIC_GetPriorityGrouping(), 3U);
  // Group 3: 4 preempt bits and ... 6 bits implemented: 4 preempt, 2 sub.
  EXPECT_EQ(NVIC_EncodePriority(3, 5, 1), (5U << 2) | 1U);
  // Group 0 gives all 6 implemented bits to preemption and none to subpriority, so the subpriority
  // 1 is dropped.
  EXPECT_EQ(NVIC_EncodePriority(0, 5, 1), 5U);
  // TearDown leaves grouping alone, so the test resets it itself.
  NVIC_SetPriorityGrouping(0);
}

std::atomic<int> g_systicks{0};
void CountSysTick() {
  EXPECT_EQ(__get_IPSR(), 15U);
  g_systicks++;
}

TEST_F(CoreTest, SysTickFiresAtTheProgrammedRate) {
  struct Case {
    uint32_t load;
    double hz;
  };
  // One tick every LOAD + 1 core cycles at 180 MHz: 180000 cycles is 1 ms, giving 1000 Hz; 360000
  // cycles gives 500 Hz.
  const Case cases[] = {{179999, 1000.0}, {359999, 500.0}};
  // SysTick is exception 15, so its handler is written straight into the core part of the table.
  g_ram_vectors[15] = CountSysTick;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load);
    SysTick->LOAD = c.load;
    SysTick->VAL = 0;
    g_systicks = 0;
    const auto start = Clock::now();
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    ASSERT_TRUE(wait_until([] { return g_systicks.load() >= 100; }));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    SysTick->CTRL = 0;
    // Never faster than programmed; late ticks under host load are dropped, not queued.
    EXPECT_LE(g_systicks.load(), c.hz * seconds + 2);
    // After its first tick, 100 ticks take at least 99 periods, e.g. 0.099 s at 1000 Hz.
    EXPECT_GE(seconds, 99.0 / c.hz);
    EXPECT_EQ(SysTick->LOAD, c.load);
  }
}

TEST_F(CoreTest, SysTickWithoutTickIntCountsButRaisesNothing) {
  g_ram_vectors[15] = CountSysTick;
  g_systicks = 0;
  // 17999 + 1 = 18000 cycles at 180 MHz.
  SysTick->LOAD = 17999;  // 100 us
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_ENABLE_Msk;
  // Without TICKINT the wrap only sets COUNTFLAG; the vector 15 handler must stay silent.
  ASSERT_TRUE(wait_until([] { return (SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) != 0; }));
  EXPECT_LE(SysTick->VAL, 17999U);
  EXPECT_EQ(g_systicks.load(), 0);
  SysTick->CTRL = 0;
}

TEST_F(CoreTest, CycleCounterCountsOnlyWhenEnabledAtCoreClock) {
  DWT->CTRL = 0;
  CoreDebug->DEMCR = 0;
  DWT->CYCCNT = 1234;
  std::this_thread::sleep_for(milliseconds(2));
  // Neither enable bit is set, so the written value holds.
  EXPECT_EQ(DWT->CYCCNT, 1234U);
  DWT->CTRL |= DWT_CTRL_CYCCNTENA_Msk;  // TRCENA still off
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(DWT->CYCCNT, 1234U);

  CoreDebug->DEMCR |= CoreDebug_DEMCR_TRCENA_Msk;
  DWT->CYCCNT = 0;
  const auto start = Clock::now();
  const uint32_t first = DWT->CYCCNT;
  std::this_thread::sleep_for(milliseconds(20));
  const uint32_t second = DWT->CYCCNT;
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  EXPECT_LE(second - first, static_cast<uint32_t>(180.0 * us) + 1);
  // The counter runs at 180 cycles per microsecond. A sleep of at least 20 ms must add at least
  // 3.6 million cycles; the upper bound uses the measured time plus one for rounding.
  EXPECT_GE(second - first, 180U * 20000U);
  EXPECT_EQ(SystemCoreClock, 180000000U);

  // 1 ms adds 180000 cycles, carrying the count past 2^32 to a small value.
  DWT->CYCCNT = 0xFFFFFFF0U;  // wraps like the 32-bit counter
  std::this_thread::sleep_for(milliseconds(1));
  EXPECT_LT(DWT->CYCCNT, 0x80000000U);
}

TEST_F(CoreTest, DebugHaltingStatusFollowsTheDebuggerOption) {
  EXPECT_EQ(CoreDebug->DHCSR & CoreDebug_DHCSR_C_DEBUGEN_Msk, 0U);
  sim_core_set_debugger_attached(true);
  EXPECT_EQ(CoreDebug->DHCSR & CoreDebug_DHCSR_C_DEBUGEN_Msk, 1U);
  sim_core_set_debugger_attached(false);
  EXPECT_EQ(CoreDebug->DHCSR & CoreDebug_DHCSR_C_DEBUGEN_Msk, 0U);
  __BKPT(0);  // no host debugger: nothing happens
}

TEST_F(CoreTest, CoreRegistersAreTheCallersStackAndReturnAddress) {
  uint32_t regs[13] = {};
  int local = 0;
  __get_core_registers(regs);
  // Index 7 must lie near this frame's stack: below &local + 4096 and above &local − 65536. The
  // test expects index 12 to be nonzero and indexes 8 to 11 to be zero.
  const uintptr_t esp = regs[7];
  const uintptr_t here = reinterpret_cast<uintptr_t>(&local);
  EXPECT_LT(esp, here + 4096);
  EXPECT_GT(esp + 65536, here);
  EXPECT_NE(regs[12], 0U);
  for (int i = 8; i < 12; ++i) {
    EXPECT_EQ(regs[i], 0U);
  }
}

TEST_F(CoreTest, CrashEntryTakesTheCoreFromAStuckOwnerAndFreezesEveryoneElse) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release_owner = false;
  std::atomic<bool> owner_masked{false};
  // The owner holds the core with BASEPRI and stays blocked inside until released.
  std::thread owner([&] {
    __set_BASEPRI(0x14);
    owner_masked = true;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release_owner; });
    lock.unlock();
    __set_BASEPRI(0);
  });
  ASSERT_TRUE(wait_until([&] { return owner_masked.load(); }));

  std::atomic<bool> crashed_masked{false};
  std::atomic<bool> crash_may_release{false};
  std::thread crasher([&] {
    // Per the crash-entry rule, this PRIMASK request displaces the stuck owner instead of waiting
    // for it, and the core reports itself crashed while it holds.
    __disable_irq();  // the crash entry's first step: bounded wait, then takes over
    crashed_masked = true;
    while (!crash_may_release) {
      std::this_thread::yield();
    }
    __enable_irq();
  });
  ASSERT_TRUE(wait_until([&] { return crashed_masked.load(); }));
  EXPECT_TRUE(sim_core_is_crashed());

  std::atomic<bool> late_masked{false};
  std::thread late([&] {
    __set_BASEPRI(0x14);  // a kernel critical section: waits without bound
    late_masked = true;
    __set_BASEPRI(0);
  });
  // The late thread must still be blocked after 250 ms, showing the crash freezes every other
  // masking thread.
  std::this_thread::sleep_for(milliseconds(250));  // longer than the crash take-over
  EXPECT_FALSE(late_masked.load());

  crash_may_release = true;
  crasher.join();
  EXPECT_FALSE(sim_core_is_crashed());
  // When the crasher unmasks, the crash state clears and the core returns to the owner, so the
  // late thread stays blocked until the owner drops BASEPRI.
  std::this_thread::sleep_for(milliseconds(50));  // the displaced owner holds the core again
  EXPECT_FALSE(late_masked.load());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release_owner = true;
  }
  cv.notify_all();
  owner.join();
  late.join();
  EXPECT_TRUE(late_masked.load());
}

TEST(CoreDeathTest, WaitForInterruptWithPrimaskSetIsTheCrashHalt) {
  // PRIMASK set followed by WFI ends the process with the crash status; the empty pattern accepts
  // any stderr.
  EXPECT_EXIT(
      {
        printf("report");
        __disable_irq();
        __WFI();
      },
      testing::ExitedWithCode(SIM_CORE_CRASH_EXIT_STATUS),
      "");
}

TEST(CoreDeathTest, CrashHaltFromAHandlerExitsToo) {
  // The same halt from handler context, exception 17 (device IRQ 1), also exits the process.
  EXPECT_EXIT(sim_core_run_as_handler(
                  16 + 1,
                  [](void*) {
                    __disable_irq();
                    __WFI();
                  },
                  nullptr),
              testing::ExitedWithCode(SIM_CORE_CRASH_EXIT_STATUS),
              "");
}

}  // namespace

int main(int argc, char** argv) {
  // Threadsafe style re-executes the binary for each death test instead of forking a process that
  // already has other threads.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  testing::InitGoogleTest(&argc, argv);
  // Called once before any test runs, so every test sees the scheduler marked as started.
  sim_core_mark_scheduler_started();
  return RUN_ALL_TESTS();
}
