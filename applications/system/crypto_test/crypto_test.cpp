// crypto_test: a nested shell of crypto self-tests.
#include "system/crypto_test/crypto_test.h"

#include <stdio.h>
#include <stdlib.h>

#include "cli/shell/cli_shell.h"
#include "qoro/core/log.h"
#include "qoro/core/record.h"
#include "qoro/core/string.h"
#include "system/crypto_test/helpers/crypto_aes.h"
#include "system/crypto_test/helpers/crypto_csr.h"
#include "system/crypto_test/helpers/crypto_ecdsa.h"
#include "system/crypto_test/helpers/crypto_hmac.h"
#include "system/crypto_test/helpers/crypto_mbedtls_edsa.h"
#include "system/crypto_test/helpers/crypto_sha.h"

#define TAG "CryptoTestApp"

namespace {

// This record stays open for the whole time the nested shell runs.
constexpr const char* kWifiRecord = "wifi";

typedef struct {
  QoroString* msg;
  CliShell* shell;
} CryptoTestApp;

// Set while the shell runs; crypto_test_app_stop clears it before the app is freed.
CryptoTestApp* crypto_test_app_instance = nullptr;

void crypto_test_motd(void* context) {
  (void)context;
  printf("\r\n+-------------------------------+\r\n");
  printf("| Welcome to crypto test shell! |\r\n");
  printf("+-------------------------------+\r\n\r\n");
}

// Opens the "wifi" record before the shell starts, so the network processor is up before any test
// command can run.
CryptoTestApp* crypto_test_app_start() {
  QORO_LOG_I(TAG, "Starting");
  auto* app = static_cast<CryptoTestApp*>(calloc(1, sizeof(CryptoTestApp)));
  app->msg = qoro_string_alloc();
  // The Wi-Fi service owns the network processor: it is up once the record exists.
  qoro_record_open(kWifiRecord);
  crypto_test_app_instance = app;
  return app;
}

// Undoes crypto_test_app_start in reverse order, closing the record last.
void crypto_test_app_stop(CryptoTestApp* app) {
  QORO_LOG_I(TAG, "Stopping");
  crypto_test_app_instance = nullptr;
  qoro_string_free(app->msg);
  free(app);
  qoro_record_close(kWifiRecord);
}

}  // namespace

// Each call builds a fresh registry and shell on the caller's pipe. cli_shell_join blocks until
// the nested shell exits. After that the app is stopped, then the shell and registry are freed, in
// that order.
extern "C" void crypto_test_command(PipeSide* pipe, QoroString* args, void* context) {
  (void)args;
  (void)context;
  CliRegistry* registry = cli_registry_alloc();
  cli_registry_add_command(registry, "aes", CliCommandFlagDefault, crypto_aes_test, nullptr);
  cli_registry_add_command(registry, "ecdsa", CliCommandFlagDefault, crypto_ecdsa_test, nullptr);
  cli_registry_add_command(registry, "hmac", CliCommandFlagDefault, crypto_hmac_test, nullptr);
  cli_registry_add_command(registry, "sha", CliCommandFlagDefault, crypto_sha_test, nullptr);
  cli_registry_add_command(
      registry, "mbedtls_edsa", CliCommandFlagDefault, crypto_mbedtls_edsa_test, nullptr);
  cli_registry_add_command(registry, "csr", CliCommandFlagDefault, crypto_csr_test, nullptr);
  CliShell* shell = cli_shell_alloc(crypto_test_motd, nullptr, pipe, registry, nullptr);
  cli_shell_set_prompt(shell, "crypto_test");
  // The app starts after the shell is allocated but before it runs, so the app can hold the shell
  // for as long as it runs.
  CryptoTestApp* app = crypto_test_app_start();
  app->shell = shell;
  cli_shell_start(shell);
  cli_shell_join(shell);
  crypto_test_app_stop(app);
  cli_shell_free(shell);
  cli_registry_free(registry);
}
