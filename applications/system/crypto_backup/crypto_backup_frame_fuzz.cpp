// Fuzz target of the crypto backup server's decoding of host frames on channel 6 and its check of
// Write commands. Seed corpus: corpus/ beside this file. Not part of the regular build.
#include <stddef.h>
#include <stdint.h>

#include "system/crypto_backup/crypto_backup_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CryptoBackupEvent event;
  if (!crypto_backup_server_decode(data, size, &event)) {
    return 0;
  }
  // A Write found sound stays inside the frame and inside the storage area.
  if (event.cmd == CryptoBackupCmdWrite && crypto_backup_server_write_is_sound(&event, size) &&
      (12 + event.data_size > size || event.address + event.data_size > CRYPTO_BACKUP_AREA_SIZE)) {
    __builtin_trap();
  }
  return 0;
}
