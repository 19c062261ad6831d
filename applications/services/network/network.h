/// The network service: the start-up hook that starts lwIP's TCP/IP thread ("LwipWorker") and
/// announces it as record "network". Its existence means the stack runs; services that use the
/// network open the record to wait for it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Name of the record that announces the TCP/IP stack (its data is a null pointer).
#define NETWORK_RECORD "network"

/// Start-up hook (third of the hooks): starts the TCP/IP thread, waits until it runs, creates
/// record "network". Runs on the "Init" thread; returns once the record exists.
void network_on_system_start(void);

/// Called by a thread about to use the network, with the opened record; nothing to do here.
void network_init_current_thread(void* network);

#ifdef __cplusplus
}
#endif
