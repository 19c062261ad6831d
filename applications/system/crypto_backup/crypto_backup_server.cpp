// The crypto backup server: channel 6's raw save and restore of the key storage area.
#include "system/crypto_backup/crypto_backup_server.h"

#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "qoro/core/record.h"
#include "sl_si91x_common_flash.h"

#define TAG "CryptoBackupServer"

namespace {

// The head is the three 32-bit fields in front of `data`. With the packed layout that is 12 bytes.
// A frame shorter than this holds no complete command.
constexpr size_t kHeadSize = offsetof(CryptoBackupEvent, data);
constexpr size_t kStackSize = 2048;
// This pause follows the Ask and each of the 40 data events of a Read. A full Read therefore waits
// at least 41 × 10 ms = 410 ms.
constexpr uint32_t kPacketPauseMs = 10;
constexpr const char* kWifiRecord = "wifi";

// crypto_backup_server_init sets this once. The thread state callback ignores its own context, so
// it reaches the server only through this pointer.
CryptoBackupServer* crypto_backup_server = nullptr;

// What the command thread was given: the frame's head and as much data as it carried.
struct Command {
  CryptoBackupEvent event;
  // Keeps the received length. Decoding zero-fills `data` past the frame, so only this tells how
  // many data bytes the host actually sent.
  size_t frame_size;
};

// The decode result is not checked here because the receive callback already dropped frames
// shorter than the head. The event is a copy, so later clean-up of `server->buffer` does not touch
// it.
Command command_of(const CryptoBackupServer* server) {
  Command command = {};
  crypto_backup_server_decode(server->buffer, server->buffer_size, &command.event);
  command.frame_size = server->buffer_size;
  return command;
}

// Clears the whole event first. A reply then carries address 0, data_size 0 and none of the bytes
// left by an earlier use of the same buffer.
void answer(CryptoBackupServer* server, CryptoBackupEvent* event, uint32_t cmd) {
  memset(event, 0, sizeof(*event));
  event->cmd = cmd;
  crypto_backup_server_tx(server, event);
}

// The Ask goes first so the host knows the command was accepted. Then offsets 0, 512, … 0x4E00 are
// read: 0x5000 / 512 = 40 chunks, each sent as a Read event with data_size 512. If a flash read
// fails, it logs and returns without sending anything more.
void serve_read(CryptoBackupServer* server, CryptoBackupEvent* event) {
  answer(server, event, CryptoBackupCmdAsk);
  qoro_delay_ms(kPacketPauseMs);
  uint32_t packets = 0;
  for (uint32_t offset = 0; offset < CRYPTO_BACKUP_AREA_SIZE; offset += CRYPTO_BACKUP_DATA_SIZE) {
    // The same event is reused, so it is cleared before each chunk is read into `data`.
    memset(event, 0, sizeof(*event));
    event->cmd = CryptoBackupCmdRead;
    const sl_status_t status =
        sl_si91x_command_to_read_common_flash(offset, CRYPTO_BACKUP_DATA_SIZE, event->data);
    if (status != SL_STATUS_OK) {
      QORO_LOG_E(TAG, "Failed to read from NWP flash: 0x%08lx", (unsigned long)status);
      return;
    }
    event->data_size = CRYPTO_BACKUP_DATA_SIZE;
    crypto_backup_server_tx(server, event);
    packets++;
    QORO_LOG_T(TAG,
               "Transmitted %d packets, %ld  bytes",
               static_cast<int>(packets),
               (long)(packets * CRYPTO_BACKUP_DATA_SIZE));
    qoro_delay_ms(kPacketPauseMs);
  }
}

// Nothing is programmed until the request passes the check against the frame size. For example,
// address 0x4F00 with data_size 512 is refused, because only 0x100 bytes remain in the area.
void serve_write(CryptoBackupServer* server, const Command& command, CryptoBackupEvent* event) {
  const CryptoBackupEvent& request = command.event;
  if (!crypto_backup_server_write_is_sound(&request, command.frame_size)) {
    QORO_LOG_E(TAG,
               "Refusing a write of %lu bytes at 0x%08lx in a frame of %u bytes",
               (unsigned long)request.data_size,
               (unsigned long)request.address,
               static_cast<unsigned>(command.frame_size));
    answer(server, event, CryptoBackupCmdNack);
    return;
  }
  // The trailing 0, against serve_wipe's 1, selects programming without erase. The uint16_t cast
  // cannot truncate, because the check above limits data_size to 512.
  const sl_status_t status = sl_si91x_command_to_write_common_flash(
      request.address, request.data, static_cast<uint16_t>(request.data_size), 0);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to write to NWP flash: 0x%08lx", (unsigned long)status);
    answer(server, event, CryptoBackupCmdNack);
    return;
  }
  answer(server, event, CryptoBackupCmdAsk);
}

// A single call covers the whole area: offset 0, no data, length 0x5000, last argument 1.
void serve_wipe(CryptoBackupServer* server, CryptoBackupEvent* event) {
  const sl_status_t status =
      sl_si91x_command_to_write_common_flash(0, nullptr, CRYPTO_BACKUP_AREA_SIZE, 1);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to wipe NWP flash: 0x%08lx", (unsigned long)status);
    answer(server, event, CryptoBackupCmdNack);
    return;
  }
  QORO_LOG_D(TAG, "Wiped NWP flash");
  answer(server, event, CryptoBackupCmdAsk);
}

}  // namespace

// Copies at most 524 bytes and zeroes the rest. For example, a 100-byte frame gives the 12-byte
// head, 88 data bytes and 424 zero bytes. It returns true for any frame of 12 bytes or more, even
// if `data` is short; that case is caught by crypto_backup_server_write_is_sound using the frame
// size.
extern "C" bool crypto_backup_server_decode(const void* data,
                                            size_t size,
                                            CryptoBackupEvent* event) {
  qoro_check(data != nullptr);
  qoro_check(event != nullptr);
  memset(event, 0, sizeof(*event));
  memcpy(event, data, size < sizeof(*event) ? size : sizeof(*event));
  return size >= kHeadSize;
}

// The address test comes before `CRYPTO_BACKUP_AREA_SIZE - address`, so the subtraction cannot
// wrap. Comparing data_size against the remaining room avoids summing two host-chosen values.
// Example: address 0x4E00 with size 512 leaves exactly 0x200, so it is accepted, provided the
// frame has at least 12 + 512 = 524 bytes.
extern "C" bool crypto_backup_server_write_is_sound(const CryptoBackupEvent* event,
                                                    size_t frame_size) {
  qoro_check(event != nullptr);
  // Frames come from the host: a Write must carry its data whole and stay in the storage area.
  return event->data_size != 0 && event->data_size <= CRYPTO_BACKUP_DATA_SIZE &&
         frame_size >= kHeadSize + event->data_size && event->address < CRYPTO_BACKUP_AREA_SIZE &&
         event->data_size <= CRYPTO_BACKUP_AREA_SIZE - event->address;
}

// Every send is the full 524-byte struct, whatever data_size says. It blocks until intercom takes
// it, and any other byte count ends in a crash.
extern "C" void crypto_backup_server_tx(CryptoBackupServer* server,
                                        const CryptoBackupEvent* event) {
  qoro_check(server != nullptr);
  qoro_check(event != nullptr);
  if (intercom_tx(
          server->intercom, IntercomChannelCryptoBackup, event, sizeof(*event), QoroWaitForever) !=
      sizeof(*event)) {
    qoro_crash("Failed to send data");
  }
}

// The record stays open from before the first flash call until after the reply buffer is wiped.
// After the command is served, this thread stops and the state callback does the rest of the
// clean-up.
extern "C" int32_t crypto_backup_server_thread_callback(void* context) {
  auto* server = static_cast<CryptoBackupServer*>(context);
  qoro_check(server != nullptr);
  QORO_LOG_D(TAG, "Start");
  // The Wi-Fi service owns the network processor: it is up once the record exists.
  qoro_record_open(kWifiRecord);
  const Command command = command_of(server);
  QORO_LOG_D(TAG, "Cmd: %d", static_cast<int>(command.event.cmd));
  // This one zeroed event serves as the buffer for every reply this command sends.
  auto* event = static_cast<CryptoBackupEvent*>(calloc(1, sizeof(CryptoBackupEvent)));
  switch (command.event.cmd) {
    case CryptoBackupCmdRead:
      QORO_LOG_D(TAG, "Get command received");
      serve_read(server, event);
      break;
    case CryptoBackupCmdWrite:
      QORO_LOG_D(TAG, "Set command received");
      serve_write(server, command, event);
      break;
    case CryptoBackupCmdNwpInit:
      QORO_LOG_D(TAG, "NWP Init command received");
      answer(server, event, CryptoBackupCmdAsk);
      break;
    case CryptoBackupCmdNwpDeinit:
      QORO_LOG_D(TAG, "NWP Deinit command received");
      answer(server, event, CryptoBackupCmdAsk);
      break;
    case CryptoBackupCmdUserDataWipe:
      QORO_LOG_D(TAG, "User Data Wipe command received");
      serve_wipe(server, event);
      break;
    default:
      QORO_LOG_E(TAG, "Unknown command: %d", static_cast<int>(command.event.cmd));
      answer(server, event, CryptoBackupCmdError);
      break;
  }
  // Events of a Write carry key material: nothing stays behind in freed memory.
  memset(event, 0, sizeof(*event));
  free(event);
  QORO_LOG_D(TAG, "Stopping thread");
  qoro_record_close(kWifiRecord);
  return 0;
}

// Acts only on the Stopped state. It frees the thread, then zeroes and frees the frame copy, and
// releases the semaphore last. A receive callback blocked in acquire therefore writes its new
// buffer only after the old one is gone.
extern "C" void crypto_backup_server_thread_state_callback(QoroThread* thread,
                                                           QoroThreadState state,
                                                           void* context) {
  (void)context;
  if (state != QoroThreadStateStopped) {
    return;
  }
  CryptoBackupServer* server = crypto_backup_server;
  qoro_check(server != nullptr);
  qoro_thread_free(thread);
  QORO_LOG_D(TAG, "Stop");
  memset(server->buffer, 0, server->buffer_size);
  free(server->buffer);
  server->buffer = nullptr;
  server->buffer_size = 0;
  qoro_check(qoro_semaphore_release(server->access_semaphore) == QoroStatusOk);
}

// Short frames are dropped before the semaphore is taken, so they never wait. Otherwise the
// callback blocks until the previous command's state callback has released the semaphore. Only
// then are buffer and buffer_size overwritten and a new thread started.
extern "C" void crypto_backup_server_rx_callback(const void* data,
                                                 size_t data_size,
                                                 void* context) {
  qoro_check(data != nullptr);
  auto* server = static_cast<CryptoBackupServer*>(context);
  qoro_check(server != nullptr);
  if (data_size < kHeadSize) {
    QORO_LOG_E(TAG, "Dropping a frame of %u bytes", static_cast<unsigned>(data_size));
    return;
  }
  qoro_check(qoro_semaphore_acquire(server->access_semaphore, QoroWaitForever) == QoroStatusOk);
  // The copy belongs to the server until the state callback zeroes and frees it.
  server->buffer = static_cast<uint8_t*>(malloc(data_size));
  memcpy(server->buffer, data, data_size);
  server->buffer_size = static_cast<uint32_t>(data_size);
  QoroThread* thread = qoro_thread_alloc_ex(
      "CryptoBackup", kStackSize, crypto_backup_server_thread_callback, server);
  qoro_thread_set_state_callback(thread, crypto_backup_server_thread_state_callback);
  qoro_thread_start(thread);
  QORO_LOG_T(TAG, "Starting thread");
}

// Both semaphore arguments are 1, so one command is admitted at a time. The global is set and the
// server filled before the receive callback is registered, so the first frame finds a complete
// server.
extern "C" void crypto_backup_server_init(void) {
  qoro_check(crypto_backup_server == nullptr);
  QORO_LOG_I(TAG, "Server Init");
  auto* server = static_cast<CryptoBackupServer*>(calloc(1, sizeof(CryptoBackupServer)));
  server->access_semaphore = qoro_semaphore_alloc(1, 1);
  server->intercom = static_cast<Intercom*>(qoro_record_open(INTERCOM_RECORD));
  crypto_backup_server = server;
  intercom_set_rx_callback(
      server->intercom, IntercomChannelCryptoBackup, crypto_backup_server_rx_callback, server);
}
