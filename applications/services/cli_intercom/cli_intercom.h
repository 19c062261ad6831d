/// Command-line sessions over the host link: intercom channel 4 becomes a terminal. The host's
/// keystrokes go into a pipe whose other end is a shell's standard input; the shell's output
/// comes back over the channel. One session at a time. All session state lives on the
/// "CliIntercomSrv" thread; the channel callback only queues events and bytes.
///
/// Channel 4 payload: a status byte (bits 7..6 the message type, bits 5..0 the payload length
/// 0..63), then the payload (Data messages only).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  CliIntercomMessageTypeSpawn = 0,       ///< host: open a session (length 0)
  CliIntercomMessageTypeDisconnect = 1,  ///< either side: the session ends (length 0)
  CliIntercomMessageTypeData = 2,        ///< either side: terminal bytes (length 1..63)
  CliIntercomMessageTypeMAX = 3,
} CliIntercomMessageType;

typedef struct CliIntercom CliIntercom;

/// The service body ("CliIntercomSrv"). Never returns.
int32_t cli_intercom_srv(void* context);

#ifdef __cplusplus
}
#endif
