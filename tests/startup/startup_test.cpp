// The service table started in-process: thread names, application ids, stack sizes and order.
#include <FreeRTOS.h>
#include <gtest/gtest.h>
#include <task.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware_applications_si917/applications.h"
#include "qoro/core/log.h"
#include "qoro/core/thread.h"
#include "qoro_hal/qoro_hal.h"
#include "tests/harness/qoro_test.h"

namespace {

// One row per expected service: its thread name, the application id the thread should report, and
// its stack size in bytes.
struct Expected {
  const char* name;
  const char* appid;
  uint32_t stack_size;
};

// The order matters, because the log check below finds each name only after the previous one.
constexpr Expected kServices[] = {
    {"CliIntercomSrv", "cli_intercom", 2048},
    {"IntercomSrv", "intercom", 2048},
    {"InputSrv", "input", 1024},
    {"tls_crypto_server", "tls_crypto_server", 1024},
    {"WifiSrv", "wifi", 4096},
    {"StatusLightsSrv", "status_lights", 1024},
    {"BleSrv", "ble", 4096},
    {"MatterSrv", "matter", 8192},
};

}  // namespace

// The early hardware start-up, as the entry point runs it before the scheduler.
void qoro_test_before_scheduler() { qoro_hal_init_early(); }

namespace {

TEST(Startup, ServiceThreadsCarryTheTablesNamesIdsAndStacks) {
  qoro_test_run([] {
    qoro_log_set_level(QoroLogLevelDebug);
    qoro_hal_init();
    vantor_init_services();
  });
  std::string log = qoro_test_take_log();
  // Each later search starts from the last match, so the services must be logged in table order
  // after this header line.
  size_t position = log.find("Starting 8 services");
  ASSERT_NE(position, std::string::npos);
  for (const Expected& service : kServices) {
    position = log.find(std::string("Starting service ") + service.name, position);
    EXPECT_NE(position, std::string::npos) << service.name;
  }
  // The hook line is searched only after the last service's line, so hooks must be logged after
  // all services start.
  EXPECT_NE(log.find("Running 5 startup hooks", position), std::string::npos);

  // A service thread carries its application id once its body runs: wait for the last one.
  std::vector<TaskStatus_t> tasks;
  // Polls up to 500 times, 10 ms apart (about five seconds), while MatterSrv still reports
  // "system".
  for (int attempt = 0; attempt < 500; attempt++) {
    // Four spare slots hold tasks created between the count and the snapshot; the resize trims the
    // vector to the entries actually filled.
    tasks.assign(uxTaskGetNumberOfTasks() + 4, TaskStatus_t{});
    uint32_t total = 0;
    tasks.resize(uxTaskGetSystemState(tasks.data(), tasks.size(), &total));
    bool all_running = true;
    for (const TaskStatus_t& task : tasks) {
      if (std::string(task.pcTaskName) == "MatterSrv" &&
          std::string(qoro_thread_get_appid(task.xHandle)) == "system") {
        all_running = false;
      }
    }
    if (all_running) {
      break;
    }
    usleep(10000);
  }
  for (const Expected& service : kServices) {
    SCOPED_TRACE(service.name);
    bool found = false;
    for (const TaskStatus_t& task : tasks) {
      if (std::string(task.pcTaskName) != service.name) {
        continue;
      }
      found = true;
      EXPECT_STREQ(qoro_thread_get_appid(task.xHandle), service.appid);
      // The span from base to end is one 4-byte word short of the size, so 4 is added: base 0x1000
      // and end 0x17FC give 0x7FC + 4 = 2048.
      uint32_t bytes = reinterpret_cast<uintptr_t>(task.pxEndOfStack) -
                       reinterpret_cast<uintptr_t>(task.pxStackBase) + 4;
      EXPECT_EQ(bytes, service.stack_size);
      // Every service thread is expected to run at base priority 16.
      EXPECT_EQ(task.uxBasePriority, 16U);
    }
    EXPECT_TRUE(found);
  }
  // The kernel's own tasks are no runtime threads.
  for (const TaskStatus_t& task : tasks) {
    if (std::string(task.pcTaskName) == "IDLE") {
      EXPECT_STREQ(qoro_thread_get_appid(task.xHandle), "system");
    }
    // Created before the scheduler started.
    if (std::string(task.pcTaskName) == "Init") {
      EXPECT_STREQ(qoro_thread_get_appid(task.xHandle), "driver");
    }
  }
}

}  // namespace
