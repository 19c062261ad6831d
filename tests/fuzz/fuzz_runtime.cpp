// The firmware runtime inside a fuzzing process (see fuzz_runtime.h).
#include "tests/fuzz/fuzz_runtime.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FreeRTOS.h"
#include "firmware_applications_si917/applications.h"
#include "link_socket.h"
#include "qoro/core/log.h"
#include "qoro/core/qoro.h"
#include "qoro/core/record.h"
#include "qoro/core/thread.h"
#include "qoro_hal/qoro_hal.h"
#include "services/intercom/intercom_i.h"
#include "sim_nvm3.h"
#include "sim_nwp.h"
#include "task.h"

namespace {

// What one boot mode starts on the reset context before the scheduler runs.
enum class Boot { kRuntime, kHal, kDevice };

std::mutex boot_mutex;
bool booted = false;
Boot boot_mode = Boot::kRuntime;
bool device_booted = false;
std::string state_dir;
std::string seed_state_dir;

// The fuzzing thread: one job at a time, handed over by the calling host thread.
std::mutex job_mutex;
std::condition_variable job_changed;
const std::function<void()>* job = nullptr;
bool job_done = false;
TaskHandle_t worker_task = nullptr;

int32_t worker_body(void*) {
  worker_task = xTaskGetCurrentTaskHandle();
  for (;;) {
    const std::function<void()>* next;
    {
      std::unique_lock<std::mutex> lock(job_mutex);
      job_changed.wait(lock, [] { return job != nullptr && !job_done; });
      next = job;
    }
    (*next)();
    {
      std::lock_guard<std::mutex> lock(job_mutex);
      job_done = true;
    }
    job_changed.notify_all();
  }
}

// The start-up is over once the last start-up hook, the NVM store's, has logged.
std::atomic<bool> start_up_done{false};
std::string start_up_log;

void watch_start_up(const uint8_t* data, size_t size, void*) {
  if (start_up_done) {
    return;
  }
  start_up_log.append(reinterpret_cast<const char*>(data), size);
  if (start_up_log.find("[Nvm] \x1b[0mInit OK") != std::string::npos) {
    start_up_done = true;
    start_up_log.clear();
  } else if (start_up_log.size() > 4096) {
    start_up_log.erase(0, start_up_log.size() - 64);
  }
}

int32_t reaper_body(void*) {
  qoro_background();
  return 0;
}

void log_to_stderr(const uint8_t* data, size_t size, void*) {
  (void)!write(STDERR_FILENO, data, size);
}

// The firmware's threads keep running until the process ends: libFuzzer's exit() at the end of a
// run must not destroy what they wait on (it would hang in a condition variable's destructor).
// Registered once the runtime's statics exist, this runs before their destructors and ends the
// process there. Findings never come this way: libFuzzer ends with _Exit after writing them.
void end_without_destructors() {
  fflush(nullptr);
  _exit(0);
}

void boot(Boot mode) {
  atexit(end_without_destructors);
  qoro_init();
  if (mode == Boot::kHal) {
    qoro_hal_init_early();
  }
  if (mode != Boot::kDevice) {
    qoro_log_add_handler(QoroLogHandler{log_to_stderr, nullptr});
    // The start-up thread's background work: reaping the threads that ended.
    QoroThread* reaper = qoro_thread_alloc_ex("Init", 2048, reaper_body, nullptr);
    qoro_thread_start(reaper);
  } else {
    qoro_log_set_level(QoroLogLevelDebug);
    qoro_log_add_handler(QoroLogHandler{watch_start_up, nullptr});
    qoro_hal_init_early();
    QoroThread* init = qoro_thread_alloc_ex("Init", 2048, init_task, nullptr);
    qoro_thread_start(init);
  }
  QoroThread* worker = qoro_thread_alloc_ex("Fuzz", 16384, worker_body, nullptr);
  qoro_thread_start(worker);
  std::thread([] { qoro_run(); }).detach();
  while (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  booted = true;
  boot_mode = mode;
}

void boot_once(Boot mode) {
  std::lock_guard<std::mutex> lock(boot_mutex);
  if (!booted) {
    boot(mode);
  } else if (mode != Boot::kRuntime && boot_mode != mode) {
    fprintf(stderr, "fuzz: one process boots the runtime one way only\n");
    abort();
  }
}

void run_job(const std::function<void()>& body) {
  std::unique_lock<std::mutex> lock(job_mutex);
  job = &body;
  job_done = false;
  job_changed.notify_all();
  job_changed.wait(lock, [] { return job_done; });
  job = nullptr;
}

// Every firmware thread but the fuzzing thread (the caller) and the idle task waits.
bool firmware_idle() {
  static TaskStatus_t tasks[64];
  const UBaseType_t count = uxTaskGetSystemState(tasks, 64, nullptr);
  const TaskHandle_t idle = xTaskGetIdleTaskHandle();
  for (UBaseType_t i = 0; i < count; i++) {
    const TaskStatus_t& task = tasks[i];
    if (task.xHandle == worker_task || task.xHandle == idle) {
      continue;
    }
    if (task.eCurrentState != eBlocked && task.eCurrentState != eSuspended &&
        task.eCurrentState != eDeleted) {
      return false;
    }
  }
  return count > 0;
}

// Waits until the firmware has been idle for a few consecutive looks (at most 5 s: a service
// that keeps working, a scan say, is left to it).
void wait_firmware_idle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int quiet = 0;
  while (quiet < 3 && std::chrono::steady_clock::now() < deadline) {
    quiet = firmware_idle() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

int connect_link(const std::string& dir) {
  const std::string path = dir + "/link.sock";
  for (int attempt = 0; attempt < 500; attempt++) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fprintf(stderr, "fuzz: cannot connect to %s\n", path.c_str());
  abort();
}

// The host's side of the first sync: 0x55 answers 0x55, then 0xAA answers 0xAA.
void host_sync(int fd) {
  bool answered_55 = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    uint8_t byte;
    if (read(fd, &byte, 1) != 1) {
      break;
    }
    if (byte == 0x55 && !answered_55) {
      answered_55 = true;
      (void)!write(fd, &byte, 1);
    } else if (byte == 0xAA && answered_55) {
      (void)!write(fd, &byte, 1);
      return;
    }
  }
  fprintf(stderr, "fuzz: the first sync of the link did not complete\n");
  abort();
}

Intercom* intercom = nullptr;

}  // namespace

void fuzz_runtime_call(const std::function<void()>& body) {
  boot_once(Boot::kRuntime);
  run_job(body);
}

void fuzz_hal_call(const std::function<void()>& body) {
  static std::once_flag hal_ready;
  boot_once(Boot::kHal);
  std::call_once(hal_ready, [] { run_job([] { qoro_hal_init(); }); });
  run_job(body);
}

void fuzz_device_boot() {
  {
    std::lock_guard<std::mutex> lock(boot_mutex);
    if (device_booted) {
      return;
    }
    if (booted) {
      fprintf(stderr, "fuzz: the runtime was booted without the device\n");
      abort();
    }
    char dir[] = "/tmp/vyxel-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      perror("fuzz: mkdtemp");
      abort();
    }
    state_dir = dir;
    if (!seed_state_dir.empty()) {
      std::error_code error;
      std::filesystem::copy(
          seed_state_dir, state_dir, std::filesystem::copy_options::recursive, error);
      if (error) {
        fprintf(
            stderr, "fuzz: cannot copy %s: %s\n", seed_state_dir.c_str(), error.message().c_str());
        abort();
      }
    }
    sim_nwp_set_state_dir(dir);
    if (!sim_nvm3_set_state_dir(dir) || !sim_link_socket_start(dir)) {
      abort();
    }
    boot(Boot::kDevice);
    device_booted = true;
  }
  const int fd = connect_link(state_dir);
  host_sync(fd);
  // The host reads and drops whatever the co-processor sends from now on, so that its
  // transmitter never stalls.
  std::thread([fd] {
    std::vector<uint8_t> buffer(65536);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
  }).detach();
  fuzz_runtime_call([] {
    intercom = static_cast<Intercom*>(qoro_record_open(INTERCOM_RECORD));
    while (!intercom_is_in_sync(intercom)) {
      vTaskDelay(1);
    }
    // Every service registers its receiver at start-up: wait until the start-up thread has
    // finished (the last start-up hook has run) and the services have settled.
    while (!start_up_done) {
      vTaskDelay(10);
    }
    wait_firmware_idle();
  });
}

void fuzz_device_seed_state(const std::string& dir) {
  std::lock_guard<std::mutex> lock(boot_mutex);
  if (device_booted) {
    fprintf(stderr, "fuzz: the device was booted before its state was given\n");
    abort();
  }
  seed_state_dir = dir;
}

void fuzz_device_deliver(uint8_t channel, const uint8_t* data, size_t size) {
  fuzz_device_boot();
  if (size > INTERCOM_FRAME_DATA_SIZE) {
    size = INTERCOM_FRAME_DATA_SIZE;
  }
  fuzz_runtime_call([&] {
    if (channel < IntercomChannelMax) {
      const IntercomChannelData* receiver = &intercom->channels[channel];
      IntercomRxCallback callback = __atomic_load_n(&receiver->rx_callback, __ATOMIC_SEQ_CST);
      if (callback != nullptr) {
        // The intercom hands over a pointer into its frame: the payload in a frame-sized
        // buffer, the bytes after it meaningless.
        static uint8_t frame_data[INTERCOM_FRAME_DATA_SIZE];
        memcpy(frame_data, data, size);
        callback(frame_data, size, receiver->callback_context);
      }
    }
    wait_firmware_idle();
  });
}
