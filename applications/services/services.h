/// The bodies of the long-lived services and the start-up hooks, as the service table names
/// them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t cli_intercom_srv(void* context);
int32_t intercom_srv(void* context);
int32_t input_srv(void* context);
int32_t tls_crypto_server_init(void* context);
int32_t wifi_srv(void* context);
int32_t status_lights_srv(void* context);
int32_t ble_srv(void* context);
int32_t matter_srv(void* context);

void cli_on_system_start(void);
void startup_dfu_hook_on_system_start(void);
void network_on_system_start(void);
void crypto_backup_server_init(void);
void nvm_on_system_start(void);

#ifdef __cplusplus
}
#endif
