/// The crypto backup server: the host saves and restores the co-processor's whole key storage
/// area (both partitions, common flash offsets 0x0000 to 0x4FFF) over intercom channel 6, for
/// example to carry factory credentials across a replacement of the network processor. It moves
/// raw flash contents and interprets no record: wrapped keys travel wrapped (and only unwrap on the
/// chip that wrapped them), plain ones plain.
///
/// Protocol: every message, both ways, is one 524-byte `CryptoBackupEvent`. The host sends one
/// command at a time; every command gets at least one answer (`address` 0, `data_size` 0 unless it
/// carries flash data):
///   Read         Ask, then 40 Read events of 512 bytes: the area from offset 0, in order
///   Write        `data_size` (1..512) bytes of `data` programmed at `address` without erasing
///                (the range must lie in the area): Ask, or Nack on failure
///   NwpInit, NwpDeinit  Ask (nothing to do)
///   UserDataWipe erases the whole area: Ask, or Nack on failure
///   other        an Error event (`cmd` 0xFFFFFFFF)
/// A restore is UserDataWipe followed by Writes of up to 512 bytes at increasing offsets. A frame
/// shorter than the 12-byte head is dropped with a log line.
///
/// Threads: `crypto_backup_server_init` (a start-up hook) registers the channel; no thread runs
/// between commands. The intercom receive thread copies each command and starts a short-lived
/// thread "CryptoBackup" for it; a semaphore admits one command at a time, so the next frame waits
/// in the receive thread until the previous command's thread has stopped. Log tag
/// "CryptoBackupServer".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qoro/core/semaphore.h"
#include "qoro/core/thread.h"
#include "services/intercom/intercom.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_DATA_SIZE 512U
/// The key storage area: both partitions.
#define CRYPTO_BACKUP_AREA_SIZE 0x5000U

typedef enum : uint32_t {
  CryptoBackupCmdRead = 0,
  CryptoBackupCmdWrite = 1,
  CryptoBackupCmdNwpInit = 2,
  CryptoBackupCmdNwpDeinit = 3,
  CryptoBackupCmdUserDataWipe = 4,
  CryptoBackupCmdAsk = 5,  ///< acknowledgement
  CryptoBackupCmdNack = 6,
  CryptoBackupCmdMax = 7,
  CryptoBackupCmdError = 0xFFFFFFFFU,
} CryptoBackupCmd;

typedef struct __attribute__((packed)) {
  uint32_t cmd;        ///< CryptoBackupCmd
  uint32_t address;    ///< flash offset of a Write; 0 in everything the device sends
  uint32_t data_size;  ///< meaningful bytes of `data`
  uint8_t data[CRYPTO_BACKUP_DATA_SIZE];
} CryptoBackupEvent;

#ifdef __cplusplus
static_assert(sizeof(CryptoBackupEvent) == 524, "an event is 524 bytes");
#endif

typedef struct {
  Intercom* intercom;
  QoroSemaphore* access_semaphore;  ///< admits one command at a time
  uint32_t buffer_size;
  uint8_t* buffer;  ///< the command being served (heap copy of the frame)
} CryptoBackupServer;

/// Reads a channel-6 frame of `size` bytes into `event` (zero past what the frame carries) and
/// returns whether it holds a command at all (at least the 12-byte head). Pure. Misuse (crash):
/// null data or event.
bool crypto_backup_server_decode(const void* data, size_t size, CryptoBackupEvent* event);
/// Whether a Write command read from a frame of `frame_size` bytes can be carried out: 1 to 512
/// bytes of data, all of them in the frame, the range inside the storage area. Pure. Misuse
/// (crash): null event.
bool crypto_backup_server_write_is_sound(const CryptoBackupEvent* event, size_t frame_size);
/// Start-up hook: logs "Server Init", creates the semaphore, opens "intercom" and registers
/// channel 6. Misuse: called twice.
void crypto_backup_server_init(void);
/// Channel 6's receive callback (intercom receive thread). Misuse: null data or context.
void crypto_backup_server_rx_callback(const void* data, size_t data_size, void* context);
/// The body of a "CryptoBackup" thread: serves the stored command.
int32_t crypto_backup_server_thread_callback(void* context);
/// Clean-up when a command thread has stopped: frees it and the command, admits the next.
void crypto_backup_server_thread_state_callback(QoroThread* thread,
                                                QoroThreadState state,
                                                void* context);
/// Sends one 524-byte event on channel 6, waiting without limit (a short send is fatal).
void crypto_backup_server_tx(CryptoBackupServer* server, const CryptoBackupEvent* event);

#ifdef __cplusplus
}
#endif
