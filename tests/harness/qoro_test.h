// Test harness of the firmware: its main boots the runtime on the simulated kernel (the way the
// firmware's entry point does, without the services), routes the log to standard error, and runs
// the tests. Test bodies that need a runtime thread run through qoro_test_run.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim_core.h"

// Called by the harness's main after qoro_init and before the scheduler starts, on the reset
// context; a test program defines it to run more of the start-up (the default does nothing).
void qoro_test_before_scheduler();

// Runs `body` on a fresh runtime thread (stack `stack_size` bytes) and returns when it has
// finished and been reaped.
void qoro_test_run(const std::function<void()>& body, size_t stack_size = 8192);

// Runs `body` on the interrupt context in handler mode with IPSR = `exception_number`.
void qoro_test_run_as_isr(const std::function<void()>& body, uint32_t exception_number = 18);

// Everything the log wrote since the last call (the log's raw output, captured).
std::string qoro_test_take_log();

// Expects `statement` to end in the crash entry with a report whose message matches `regex`.
#define EXPECT_QORO_CRASH(statement, regex) \
  EXPECT_EXIT(statement, ::testing::ExitedWithCode(SIM_CORE_CRASH_EXIT_STATUS), regex)
