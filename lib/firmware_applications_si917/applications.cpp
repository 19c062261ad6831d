// The service table, the start-up hooks and the start-up thread.
#include "applications.h"

#include "qoro/core/log.h"
#include "qoro/core/qoro.h"
#include "qoro_hal/qoro_hal.h"
#include "qoro_hal/qoro_hal_serial_control.h"
#include "services/services.h"

namespace {

constexpr const char* kTag = "SvcStartup";
constexpr uint32_t kLogBaudRate = 230400;

}  // namespace

// vantor_init_services starts these rows in table order, so cli_intercom starts first and matter
// last. Each row gives the thread body, the thread name, the application id and the stack size in
// bytes.
const VantorInternalApplication VANTOR_SERVICES[] = {
    {cli_intercom_srv, "CliIntercomSrv", "cli_intercom", 2048},
    {intercom_srv, "IntercomSrv", "intercom", 2048},
    {input_srv, "InputSrv", "input", 1024},
    {tls_crypto_server_init, "tls_crypto_server", "tls_crypto_server", 1024},
    {wifi_srv, "WifiSrv", "wifi", 4096},
    {status_lights_srv, "StatusLightsSrv", "status_lights", 1024},
    {ble_srv, "BleSrv", "ble", 4096},
    {matter_srv, "MatterSrv", "matter", 8192},
};
// The count is derived from the array's size, so a new row is counted without any edit here.
const size_t VANTOR_SERVICES_COUNT = sizeof(VANTOR_SERVICES) / sizeof(VANTOR_SERVICES[0]);

const VantorInternalOnStartHook VANTOR_ON_SYSTEM_START[] = {
    cli_on_system_start,
    startup_dfu_hook_on_system_start,
    network_on_system_start,
    crypto_backup_server_init,
    nvm_on_system_start,
};
const size_t VANTOR_ON_SYSTEM_START_COUNT =
    sizeof(VANTOR_ON_SYSTEM_START) / sizeof(VANTOR_ON_SYSTEM_START[0]);

// These pin the tables at 8 services and 5 hooks, so adding or removing a row fails the build
// until these counts change with it.
static_assert(sizeof(VANTOR_SERVICES) / sizeof(VANTOR_SERVICES[0]) == 8);
static_assert(sizeof(VANTOR_ON_SYSTEM_START) / sizeof(VANTOR_ON_SYSTEM_START[0]) == 5);

extern "C" void vantor_init_services(void) {
  QORO_LOG_I(kTag, "Starting %d services", static_cast<int>(VANTOR_SERVICES_COUNT));
  for (size_t i = 0; i < VANTOR_SERVICES_COUNT; i++) {
    const VantorInternalApplication& service = VANTOR_SERVICES[i];
    QORO_LOG_D(kTag, "Starting service %s", service.name);
    // Each service gets its own thread with a null context. The application id is set before
    // qoro_thread_start, so the thread has it before its body runs.
    QoroThread* thread =
        qoro_thread_alloc_service(service.name, service.stack_size, service.app, nullptr);
    qoro_thread_set_appid(thread, service.appid);
    qoro_thread_start(thread);
  }
  QORO_LOG_I(kTag, "Running %d startup hooks", static_cast<int>(VANTOR_ON_SYSTEM_START_COUNT));
  // The hooks run only after every service thread has been started, one after another on this
  // thread, each to completion.
  for (size_t i = 0; i < VANTOR_ON_SYSTEM_START_COUNT; i++) {
    VANTOR_ON_SYSTEM_START[i]();
  }
}

extern "C" int32_t init_task(void* context) {
  (void)context;
  // The HAL comes up, then logging is set to the ULP UART at 230400 baud, and both happen before
  // any service starts.
  qoro_hal_init();
  qoro_hal_serial_control_set_logging_config(QoroHalSerialIdUlpuart, kLogBaudRate);
  vantor_init_services();
  // This is the last call; the return below is reached only if it returns.
  qoro_background();
  return 0;
}
