// nvm_test: a nested shell with commands on the NVM store.
#include "system/nvm_test/nvm_test.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/args.h"
#include "cli/shell/cli_shell.h"
#include "qoro/core/record.h"
#include "services/nvm/nvm.h"
#include "toolbox_r5k/strint.h"

namespace {

// The state each command gets as its context: the handle of record "nvm", which nvm_test_app keeps
// open for the life of the nested shell.
typedef struct {
  Nvm* nvm;
} NvmTestApp;

// Caps both how many bytes read prints and how many write accepts, and sizes their stack buffers.
constexpr size_t kMaxBytes = 100;
// "Hello World" with its terminating zero.
constexpr char kTestData[] = "Hello World";

// Reads a key (C notation) from the first word of `args`; the whole word must be a number.
bool read_key(QoroString* args, uint32_t* key) {
  // The word is taken off `args`, so callers check what is left. Base 0 lets strint read decimal,
  // 0x hexadecimal and leading-0 octal, and the end check turns down words such as "12x".
  QoroString* word = qoro_string_alloc();
  bool ok = args_read_string_and_trim(args, word);
  if (ok) {
    char* end = nullptr;
    ok = strint_to_uint32(qoro_string_get_cstr(word), &end, key, 0) == StrintParseNoError &&
         *end == '\0';
  }
  qoro_string_free(word);
  return ok;
}

void nvm_test_read(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  NvmTestApp* app = static_cast<NvmTestApp*>(context);
  uint32_t key;
  // Anything after the key is an error, so "read 1 2" prints the usage.
  if (!read_key(args, &key) || qoro_string_size(args) != 0) {
    printf("Usage: read <key>\r\n");
    return;
  }
  size_t length = 0;
  // nvm_exists also reports the stored length, which decides how much to read.
  if (!nvm_exists(app->nvm, key, &length)) {
    printf("Failed to find key 0x%lX\r\n", static_cast<unsigned long>(key));
    return;
  }
  uint8_t data[kMaxBytes];
  // Longer objects are read only in part: a 150-byte object prints its first 100 bytes.
  const size_t count = length < kMaxBytes ? length : kMaxBytes;
  // A counter key passes nvm_exists with a length, but this read fails on it. So read on a counter
  // prints the read-failure line.
  if (!nvm_read(app->nvm, key, data, count)) {
    printf("Failed to read %zu bytes from key 0x%lX\r\n", count, static_cast<unsigned long>(key));
    return;
  }
  printf("Read %zu bytes: ", count);
  for (size_t i = 0; i < count; i++) {
    // Bytes are printed without zero padding: 00 0A 10 FF prints as 0A10FF.
    printf("%hhX", data[i]);
  }
  printf("\r\n");
}

void nvm_test_write(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  NvmTestApp* app = static_cast<NvmTestApp*>(context);
  uint32_t key;
  bool ok = read_key(args, &key);
  // After the key, the data must be one word with an even, nonzero number of hex digits that fills
  // the rest of `args`. "0" (odd), a missing word and "00 11" (a second word) all fail here.
  size_t hex_digits = args_get_first_word_length(args);
  ok = ok && hex_digits >= 2 && hex_digits % 2 == 0 && hex_digits == qoro_string_size(args);
  if (!ok) {
    printf("Usage: write <key> <hex data>\r\n");
    return;
  }
  const size_t count = hex_digits / 2;
  // Checked before parsing, so the stack buffer is never overrun: 202 digits make 101 bytes and
  // are turned down.
  if (count > kMaxBytes) {
    printf("Data too long: %zu > %lu\r\n", count, static_cast<unsigned long>(kMaxBytes));
    return;
  }
  uint8_t data[kMaxBytes];
  // Catches non-hex characters such as "0G", which pass the length checks.
  if (!args_read_hex_bytes(args, data, count)) {
    printf("Usage: write <key> <hex data>\r\n");
    return;
  }
  if (nvm_write(app->nvm, key, data, count)) {
    printf("Wrote %zu bytes to key 0x%lX\r\n", count, static_cast<unsigned long>(key));
  } else {
    printf("Failed to write %zu bytes to key 0x%lX\r\n", count, static_cast<unsigned long>(key));
  }
}

void nvm_test_del(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  NvmTestApp* app = static_cast<NvmTestApp*>(context);
  uint32_t key;
  if (!read_key(args, &key) || qoro_string_size(args) != 0) {
    printf("Usage: del <key>\r\n");
    return;
  }
  // Checking existence first tells a missing key apart from a delete that failed.
  if (!nvm_exists(app->nvm, key, nullptr)) {
    printf("Failed to find key 0x%lX\r\n", static_cast<unsigned long>(key));
  } else if (nvm_delete(app->nvm, key)) {
    printf("Deleted key 0x%lX\r\n", static_cast<unsigned long>(key));
  } else {
    printf("Failed to delete key 0x%lX\r\n", static_cast<unsigned long>(key));
  }
}

void nvm_test_erase(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  NvmTestApp* app = static_cast<NvmTestApp*>(context);
  printf("Erasing nvm storage...\r\n");
  if (nvm_erase_all(app->nvm)) {
    printf("Successfully erased nvm storage\r\n");
  } else {
    printf("Failed to erase nvm storage\r\n");
  }
}

// Reads the counter back and compares it; prints what went wrong and returns false.
bool check_counter(Nvm* nvm, uint32_t expected) {
  uint32_t value = 0;
  if (!nvm_read_counter(nvm, NvmTestKeyCounter, &value)) {
    printf("Failed to read counter 0x%X\r\n", NvmTestKeyCounter);
    return false;
  }
  // A mismatch prints both values, e.g. "Counter 0x86FFF: 6 != 7".
  if (value != expected) {
    printf("Counter 0x%X: %lu != %lu\r\n",
           NvmTestKeyCounter,
           static_cast<unsigned long>(value),
           static_cast<unsigned long>(expected));
    return false;
  }
  return true;
}

void nvm_test_self_test(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)args;
  Nvm* nvm = static_cast<NvmTestApp*>(context)->nvm;
  // The string is written with its terminating zero, 12 bytes. It is read back into a zeroed
  // buffer of the same size and compared byte for byte.
  if (!nvm_write(nvm, NvmTestKeyData, kTestData, sizeof(kTestData))) {
    printf("Failed to write data to key 0x%X\r\n", NvmTestKeyData);
  } else {
    char back[sizeof(kTestData)] = {};
    if (!nvm_read(nvm, NvmTestKeyData, back, sizeof(back))) {
      printf("Failed to read data from key 0x%X\r\n", NvmTestKeyData);
    } else if (memcmp(back, kTestData, sizeof(back)) != 0) {
      printf("Data mismatch at key 0x%X\r\n", NvmTestKeyData);
    } else {
      printf("Write/read key 0x%X OK\r\n", NvmTestKeyData);
    }
  }

  char back[sizeof(kTestData)];
  // The delete runs even when the write failed. After it, a read of the key must fail.
  if (!nvm_delete(nvm, NvmTestKeyData)) {
    printf("Failed to delete key 0x%X\r\n", NvmTestKeyData);
  } else if (nvm_read(nvm, NvmTestKeyData, back, sizeof(back))) {
    printf("Data read from key 1 after delete\r\n");
  } else {
    printf("Delete key 0x%X OK\r\n", NvmTestKeyData);
  }

  // The counter is set to 5 on every run, so repeated self-tests see 5, 6 and 7 again, and it
  // stays at 7 afterwards.
  if (!nvm_write_counter(nvm, NvmTestKeyCounter, 5)) {
    printf("Failed to write counter 0x%X\r\n", NvmTestKeyCounter);
    return;
  }
  if (!check_counter(nvm, 5)) {
    return;
  }
  // Two increments, each checked by reading the counter back: first 6, then 7. Any failure returns
  // before the final OK line.
  for (uint32_t expected = 6; expected <= 7; expected++) {
    uint32_t value;
    if (!nvm_increment_counter(nvm, NvmTestKeyCounter, &value)) {
      printf("Failed to increment counter 0x%X\r\n", NvmTestKeyCounter);
      return;
    }
    if (!check_counter(nvm, expected)) {
      return;
    }
  }
  printf("Counter 0x%X OK\r\n", NvmTestKeyCounter);
}

void nvm_test_motd(void* context) {
  (void)context;
  printf(
      "\r\n"
      "+--------------------------------+\r\n"
      "|   Welcome to nvm test shell!   |\r\n"
      "+--------------------------------+\r\n"
      "The store is NVM3: see the NVM3 chapter of the Simplicity SDK documentation\r\n"
      "(Platform > Services > NVM3) for objects, counters and repacking.\r\n"
      "Run `help` or `?` to list available commands\r\n");
}

}  // namespace

extern "C" void nvm_test_app(PipeSide* pipe, QoroString* args, void* context) {
  (void)args;
  (void)context;
  // One app serves the whole shell, and every command gets it as context.
  NvmTestApp* app = static_cast<NvmTestApp*>(malloc(sizeof(NvmTestApp)));
  app->nvm = static_cast<Nvm*>(qoro_record_open("nvm"));

  CliRegistry* registry = cli_registry_alloc();
  cli_registry_add_command(registry, "read", CliCommandFlagDefault, nvm_test_read, app);
  cli_registry_add_command(registry, "write", CliCommandFlagDefault, nvm_test_write, app);
  cli_registry_add_command(registry, "del", CliCommandFlagDefault, nvm_test_del, app);
  cli_registry_add_command(registry, "erase", CliCommandFlagDefault, nvm_test_erase, app);
  cli_registry_add_command(registry, "test", CliCommandFlagDefault, nvm_test_self_test, app);

  CliShell* shell = cli_shell_alloc(nvm_test_motd, app, pipe, registry, nullptr);
  cli_shell_set_prompt(shell, "nvm_test");
  // cli_shell_join blocks until the user leaves the nested shell. Only then is the shell freed,
  // before the registry and the app that its commands refer to.
  cli_shell_start(shell);
  cli_shell_join(shell);
  cli_shell_free(shell);

  cli_registry_free(registry);
  // The record is closed after the last command has had its chance to run.
  qoro_record_close("nvm");
  free(app);
}
