// crypto: the key storage's factory and service tool.
#include "system/crypto/crypto.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cli/args.h"
#include "cli/cli_command.h"
#include "qoro/core/record.h"
#include "qoro_hal/qoro_hal_crypto_storage.h"
#include "sl_si91x_common_flash.h"
#include "toolbox_r5k/strint.h"

namespace {

// Name of the record that crypto_command opens before running any subcommand and closes after it
// returns.
constexpr const char* kWifiRecord = "wifi";
// Size of each read in crypto_dump and of its heap buffer; every block is read and printed whole.
constexpr uint32_t kDumpBlock = 1024;
// Bytes per hex line: 32 bytes print as 96 characters after the 10-character offset prefix.
constexpr uint32_t kBytesPerLine = 32;
// Subject used by gen_csr when nothing follows the id and flags.
constexpr const char* kDefaultSubject = "CN=Default Subject, O=Default Org, C=Default Country";

// Usage texts passed to complain; each names only the argument list that follows the subcommand.
constexpr const char* kUsagePartition = "<partition> 0-partition_main, 1-partition_user\r\n";
constexpr const char* kUsageRead = "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n";
constexpr const char* kUsageWrite =
    "<partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in byte>\r\n";
constexpr const char* kUsageSize = "<size> of range\r\n";
constexpr const char* kUsageGen =
    "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n";
constexpr const char* kUsageGenCsr =
    "<partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR from NWP flash.\r\n";
constexpr const char* kUsageList = "<partition> List keys from NWP flash.\r\n";

// Printable names indexed by the numeric key type, used by type_name when read shows a record.
constexpr const char* kTypeNames[] = {
    "QoroHalCryptoKeyTypeAes128",
    "QoroHalCryptoKeyTypeAes192",
    "QoroHalCryptoKeyTypeAes256",
    "QoroHalCryptoKeyTypeHmacSha1",
    "QoroHalCryptoKeyTypeHmacSha256",
    "QoroHalCryptoKeyTypeHmacSha384",
    "QoroHalCryptoKeyTypeHmacSha512",
    "QoroHalCryptoKeyTypeEcdsaPriv224",
    "QoroHalCryptoKeyTypeEcdsaPriv256",
    "QoroHalCryptoKeyTypeEcdsaPub224",
    "QoroHalCryptoKeyTypeEcdsaPub256",
    "QoroHalCryptoKeyTypeCsrDerEcdsa256",
    "QoroHalCryptoKeyTypeCrtDerEcdsa256",
    "QoroHalCryptoKeyTypeMatterAttestation",
    "QoroHalCryptoKeyTypeMatterSetup",
    "QoroHalCryptoKeyTypeMatterDeviceInfo",
};

// The Matter attestation key among the attestation records.
constexpr uint32_t kMatterAttestationKeyId = 0;

// Out-of-range types get a fixed text instead of an index past the table; for example, type 16 or
// above prints "Unknown type".
const char* type_name(uint32_t type) {
  return type < std::size(kTypeNames) ? kTypeNames[type] : "Unknown type";
}

// A record whose data is a secret key when stored plain.
bool is_secret(uint32_t type, uint32_t id) {
  // Every type whose value is at or below EcdsaPriv256 counts as secret for any id; a
  // MatterAttestation record is secret only when its id is 0.
  return type <= QoroHalCryptoKeyTypeEcdsaPriv256 ||
         (type == QoroHalCryptoKeyTypeMatterAttestation && id == kMatterAttestationKeyId);
}

// A secret record whose flags carry the wrap bit is shown, because only plain secrets are withheld
// or masked.
bool shown_plain_secret(const QoroHalCryptoKeyHeader& header) {
  return is_secret(header.type, header.id) && (header.flags & QoroHalCryptoKeyFlagWrap) == 0;
}

// Prints the full subcommand list; used both when no subcommand is given and when it is not
// recognised.
void crypto_command_print_usage() {
  printf("Usage:\r\n");
  printf("crypto <cmd> <args>\r\n");
  printf("Cmd list:\r\n");
  printf("\tcrypto wipe <partition> Clear crypto storage.\r\n");
  printf("\tcrypto dump Dump crypto storage.\r\n");
  printf("\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r\n");
  printf(
      "\tcrypto write <partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in Byte> "
      "Write key to NWP flash\r\n");
  printf(
      "\tcrypto gen <partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP "
      "flash\r\n");
  printf(
      "\tcrypto gen_csr <partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR "
      "from NWP flash\r\n");
  printf("\tcrypto list <partition> List keys from NWP flash\r\n");
  printf("\t\t<partition> 0-partition_main, 1-partition_user.\r\n");
}

// The CLI's usage complaint quoting the subcommand's arguments as typed, then the failure line.
void complain(const char* command, const char* usage, const char* typed) {
  // Failures always end with "RET: 1", the same result line print_ret(false) gives.
  cli_print_usage(command, usage, typed);
  printf("RET: 1\r\n");
}

void print_ret(bool ok) { printf(ok ? "RET: 0\r\n" : "RET: 1\r\n"); }

// Accepts only 0 up to one below QoroHalCryptoPartitionMax; on failure *partition is left
// untouched.
bool read_partition(QoroString* args, QoroHalCryptoPartition* partition) {
  int value = 0;
  if (!args_read_int_and_trim(args, &value) || value < 0 || value >= QoroHalCryptoPartitionMax) {
    return false;
  }
  *partition = static_cast<QoroHalCryptoPartition>(value);
  return true;
}

// Negative numbers are rejected so the cast to uint32_t never wraps.
bool read_decimal(QoroString* args, uint32_t* value) {
  int parsed = 0;
  if (!args_read_int_and_trim(args, &parsed) || parsed < 0) {
    return false;
  }
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// A hexadecimal word (with or without 0x); the whole word must be the number.
bool read_hex(QoroString* args, uint32_t* value) {
  // Only the first word is measured and parsed, so a following argument cannot be taken in as
  // extra digits.
  const size_t length = args_get_first_word_length(args);
  if (length == 0) {
    return false;
  }
  QoroString* word = qoro_string_alloc();
  qoro_string_set_n(word, args, 0, length);
  char* end = nullptr;
  // The end check makes "1A" give 26 while "1Ag" fails because parsing stops at 'g'.
  const bool ok =
      strint_to_uint32(qoro_string_get_cstr(word), &end, value, 16) == StrintParseNoError &&
      *end == '\0';
  qoro_string_free(word);
  // The word is consumed only after a successful parse; on failure args still starts with the bad
  // word.
  if (ok) {
    QoroString* dropped = qoro_string_alloc();
    args_read_string_and_trim(args, dropped);
    qoro_string_free(dropped);
  }
  return ok;
}

// Prints one status line naming the record as partition:type:id, with type in decimal and id in
// hex, for example "Key 0:8:1F read SUCCESS", followed by the RET line.
void crypto_command_show_status(QoroHalCryptoStatus status,
                                const QoroHalCryptoKey* key,
                                const char* name) {
  // Values come from the key object, so callers must set header.type and header.id to what they
  // want named before calling.
  const int partition = key->partition;
  const int type = static_cast<int>(key->header.type);
  const unsigned long id = key->header.id;
  if (status == QoroHalCryptoStatusOk) {
    printf("Key %d:%d:%lX %s SUCCESS\r\nRET: 0\r\n", partition, type, id, name);
    return;
  }
  printf("Key %d:%d:%lX %s ERROR: ", partition, type, id, name);
  switch (status) {
    case QoroHalCryptoStatusFail:
      printf("Fail\r\n");
      break;
    case QoroHalCryptoStatusFailWrite:
      printf("Write error\r\n");
      break;
    case QoroHalCryptoStatusStorageFull:
      printf("Storage full\r\n");
      break;
    case QoroHalCryptoStatusDuplicate:
      printf("Duplicate key\r\n");
      break;
    case QoroHalCryptoStatusNotFound:
      printf("Key not found\r\n");
      break;
    case QoroHalCryptoStatusErrorCrc:
      printf("CRC error\r\n");
      break;
    default:
      printf("Unknown error\r\n");
      break;
  }
  printf("RET: 1\r\n");
}

// Prints `length` bytes as lines of 32 "%02x " groups, each led by its offset (`base` + i);
// bytes for which `masked` says so print as "** ".
void print_hex_lines(const uint8_t* bytes,
                     uint32_t length,
                     uint32_t base,
                     const std::vector<bool>* masked = nullptr) {
  // For length 40 and base 0x400 this prints a line at "00000400:" with 32 bytes, then "00000420:"
  // with the last 8.
  for (uint32_t line = 0; line < length; line += kBytesPerLine) {
    printf("%08lx: ", static_cast<unsigned long>(base + line));
    for (uint32_t i = line; i < length && i < line + kBytesPerLine; i++) {
      // The mask is indexed by base + i, a storage address, so callers pass the block's storage
      // offset as base; read passes base 0 and no mask.
      if (masked != nullptr && (*masked)[base + i]) {
        printf("** ");
      } else {
        printf("%02x ", bytes[i]);
      }
    }
    printf("\r\n");
  }
}

// ---- Subcommands ----

void crypto_wipe(QoroString* args, const char* typed) {
  QoroHalCryptoPartition partition;
  if (!read_partition(args, &partition)) {
    complain("crypto wipe", kUsagePartition, typed);
    return;
  }
  // Any accepted partition other than Main is treated as User.
  const bool main = partition == QoroHalCryptoPartitionMain;
  const char* name = main ? "partition_main" : "partition_user";
  const uint32_t first =
      main ? QORO_HAL_CRYPTO_PARTITION_MAIN_FIRST : QORO_HAL_CRYPTO_PARTITION_USER_FIRST;
  const uint32_t last =
      main ? QORO_HAL_CRYPTO_PARTITION_MAIN_LAST : QORO_HAL_CRYPTO_PARTITION_USER_LAST;
  // Writes over the partition's inclusive range, so the count is last - first + 1; for example
  // first 0 and last 3 gives 4.
  const sl_status_t status = sl_si91x_command_to_write_common_flash(
      first, nullptr, static_cast<uint16_t>(last - first + 1), 1);
  if (status != SL_STATUS_OK) {
    printf("Error: Failed to wipe NWP flash %s: 0x%08lx\r\n", name, (unsigned long)status);
    print_ret(false);
    return;
  }
  printf("Wipe NWP flash %s\r\n", name);
  print_ret(true);
}

// Marks the data bytes of plain secret records of a partition, following its record chain as the
// key storage does.
void mask_plain_secrets(QoroHalCryptoPartition partition, std::vector<bool>* masked) {
  // The key object is reused as the cursor, so each get_next_key call steps to the following
  // record of the partition; the loop ends on the first non-Ok status.
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(partition);
  while (qoro_hal_crypto_storage_get_next_key(key) == QoroHalCryptoStatusOk) {
    if (shown_plain_secret(key->header)) {
      // Data bytes start right after the record header at the record's storage address.
      const uint32_t data = key->address + QORO_HAL_CRYPTO_KEY_HEADER_SIZE;
      // Indices past the end of the mask are skipped, so a record running past the storage size
      // cannot write outside the vector.
      for (uint32_t i = 0; i < key->header.size && data + i < masked->size(); i++) {
        (*masked)[data + i] = true;
      }
    }
  }
  qoro_hal_crypto_storage_free(key);
}

void crypto_dump() {
  // One flag per storage byte, built from both partitions before any block is read, so masked
  // bytes print as "**" in whichever block holds them.
  std::vector<bool> masked(QORO_HAL_CRYPTO_STORAGE_SIZE, false);
  mask_plain_secrets(QoroHalCryptoPartitionMain, &masked);
  mask_plain_secrets(QoroHalCryptoPartitionUser, &masked);
  auto* block = static_cast<uint8_t*>(malloc(kDumpBlock));
  bool ok = true;
  // The dump stops at the first failed read; blocks printed before it stay on screen and the
  // result line reports failure.
  for (uint32_t offset = 0; offset < QORO_HAL_CRYPTO_STORAGE_SIZE; offset += kDumpBlock) {
    printf("Read data from NWP flash address:: 0x%08lx\r\n", static_cast<unsigned long>(offset));
    const sl_status_t status = sl_si91x_command_to_read_common_flash(offset, kDumpBlock, block);
    if (status != SL_STATUS_OK) {
      printf("Error: Failed to read from NWP flash:: 0x%08lx\r\n", (unsigned long)status);
      ok = false;
      break;
    }
    print_hex_lines(block, kDumpBlock, offset, &masked);
  }
  // The buffer is zeroed before release since it held raw storage contents.
  memset(block, 0, kDumpBlock);
  free(block);
  print_ret(ok);
}

void crypto_read(QoroString* args, const char* typed) {
  QoroHalCryptoPartition partition;
  // Arguments are read in order (partition, decimal type, hex id); each reader consumes its word
  // only on success.
  if (!read_partition(args, &partition)) {
    complain("crypto read", kUsagePartition, typed);
    return;
  }
  uint32_t type = 0;
  uint32_t id = 0;
  if (!read_decimal(args, &type) || !read_hex(args, &id)) {
    complain("crypto read", kUsageRead, typed);
    return;
  }
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(partition);
  const QoroHalCryptoStatus status =
      qoro_hal_crypto_storage_read(key, static_cast<QoroHalCryptoKeyType>(type), id);
  // On success the header printed is the one read from flash, including its CRC and reserved
  // fields.
  if (status == QoroHalCryptoStatusOk) {
    const QoroHalCryptoKeyHeader& h = key->header;
    printf("partition: %d\r\n", static_cast<int>(partition));
    printf("magic_number: 0x%08lx\r\n", (unsigned long)h.magic_number);
    printf("key_reserved: 0x%04X\r\n", h.reserved);
    printf("key_size: %d\r\n", h.size);
    printf("key_type: %ld\r\n", (long)h.type);
    printf("key_type_name: %s\r\n", type_name(h.type));
    printf("key_flags: 0x%08lX\r\n", (unsigned long)h.flags);
    printf("key_id: 0x%08lX\r\n", (unsigned long)h.id);
    printf("key_reserved1: 0x%08lX\r\n", (unsigned long)h.reserved1);
    printf("key_crc32: 0x%08lX\r\n", (unsigned long)h.crc32);
    printf("key_data:\r\n");
    // Plain secrets are withheld here, while their size and header are still shown.
    if (shown_plain_secret(h)) {
      printf("(withheld: a secret key stored plain)\r\n");
    } else {
      print_hex_lines(key->data, h.size, 0);
    }
    printf("\r\n");
  } else {
    // The request names the record, whatever flash held.
    key->header.type = type;
    key->header.id = id;
  }
  crypto_command_show_status(status, key, "read");
  qoro_hal_crypto_storage_free(key);
}

// Expects the partition, decimal type, hex id, hex flags, decimal size, then exactly size data
// bytes.
void crypto_write(QoroString* args, const char* typed) {
  QoroHalCryptoPartition partition;
  if (!read_partition(args, &partition)) {
    complain("crypto write", kUsagePartition, typed);
    return;
  }
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t flags = 0;
  uint32_t size = 0;
  if (!read_decimal(args, &type) || !read_hex(args, &id) || !read_hex(args, &flags) ||
      !read_decimal(args, &size)) {
    complain("crypto write", kUsageWrite, typed);
    return;
  }
  // Size is checked against the data capacity before any bytes are read into key->data.
  if (size > QORO_HAL_CRYPTO_KEY_DATA_SIZE) {
    complain("crypto write", kUsageSize, typed);
    return;
  }
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(partition);
  // On bad data the key object is freed before the complaint so this path does not leak it.
  if (!args_read_hex_bytes(args, key->data, size)) {
    qoro_hal_crypto_storage_free(key);
    complain("crypto write", kUsageWrite, typed);
    return;
  }
  key->header.type = type;
  key->header.id = id;
  key->header.flags = flags;
  // The cast cannot truncate because size was already capped at QORO_HAL_CRYPTO_KEY_DATA_SIZE.
  key->header.size = static_cast<uint16_t>(size);
  crypto_command_show_status(qoro_hal_crypto_storage_write(key), key, "write");
  qoro_hal_crypto_storage_free(key);
}

// The data size of a key that `gen` makes of `type`; 0 for a type it does not make.
uint16_t generated_size(uint32_t type) {
  // Only symmetric, HMAC and ECDSA private types are made; 64 (HmacSha512) is the largest size
  // returned, which fits the scratch buffer in fill_random.
  switch (type) {
    case QoroHalCryptoKeyTypeAes128:
      return 16;
    case QoroHalCryptoKeyTypeAes192:
      return 24;
    case QoroHalCryptoKeyTypeAes256:
      return 32;
    case QoroHalCryptoKeyTypeHmacSha1:
      return 20;
    case QoroHalCryptoKeyTypeHmacSha256:
      return 32;
    case QoroHalCryptoKeyTypeHmacSha384:
      return 48;
    case QoroHalCryptoKeyTypeHmacSha512:
      return 64;
    case QoroHalCryptoKeyTypeEcdsaPriv224:
      return 28;
    case QoroHalCryptoKeyTypeEcdsaPriv256:
      return 32;
    default:
      return 0;
  }
}

// Fills the object's data with `size` bytes from the TRNG; prints the failure.
bool fill_random(QoroHalCryptoKey* key, uint16_t size) {
  // A 64-byte local buffer receives the random bytes; every size from generated_size and the 32
  // used by gen_csr fits.
  uint8_t scratch[64];
  const QoroHalCryptoStatus status = qoro_hal_crypto_storage_gen_random_buf(scratch, size);
  if (status == QoroHalCryptoStatusOk) {
    memcpy(key->data, scratch, size);
    key->header.size = size;
  } else {
    printf("Error: Failed to generate random buffer:: %d\r\n", static_cast<int>(status));
    print_ret(false);
  }
  // The scratch copy is wiped whether or not generation succeeded.
  memset(scratch, 0, sizeof(scratch));
  return status == QoroHalCryptoStatusOk;
}

// Derives and stores the public key of the object's private key; prints the outcome. False
// after printing the result line.
bool store_public_key(QoroHalCryptoKey* key) {
  // Must run after fill_random, since the public key is derived from the private bytes already in
  // key->data.
  const QoroHalCryptoStatus status = qoro_hal_crypto_storage_gen_asymmetric_pub_key(key);
  if (status != QoroHalCryptoStatusOk) {
    printf("Error: Failed to generate public key\r\n");
    // Prints the result line itself, so callers returning on false must print nothing further.
    crypto_command_show_status(status, key, "write");
    return false;
  }
  printf("Generated public key successfully\r\n");
  return true;
}

QoroHalCryptoStatus store_private_key(QoroHalCryptoKey* key) {
  // Writes whatever header and data the caller prepared; callers pass the status on to
  // crypto_command_show_status for the result line.
  const QoroHalCryptoStatus status = qoro_hal_crypto_storage_write(key);
  printf(status == QoroHalCryptoStatusOk ? "Generated private key successfully\r\n"
                                         : "Error: Failed to generate private key\r\n");
  return status;
}

void crypto_gen(QoroString* args, const char* typed) {
  QoroHalCryptoPartition partition;
  if (!read_partition(args, &partition)) {
    complain("crypto gen", kUsagePartition, typed);
    return;
  }
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t flags = 0;
  if (!read_decimal(args, &type) || !read_hex(args, &id) || !read_hex(args, &flags)) {
    complain("crypto gen", kUsageGen, typed);
    return;
  }
  // A size of 0 means the type is not generated, so it is rejected before any key object is
  // allocated.
  const uint16_t size = generated_size(type);
  if (size == 0) {
    printf("Error: Unsupported key type: %ld\r\n", (long)type);
    print_ret(false);
    return;
  }
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(partition);
  key->header.type = type;
  key->header.id = id;
  key->header.flags = flags;
  if (fill_random(key, size)) {
    // For ECDSA private keys the public key is stored first; if that fails the private key is
    // never written and store_public_key has already printed the result.
    const bool ecdsa =
        type == QoroHalCryptoKeyTypeEcdsaPriv224 || type == QoroHalCryptoKeyTypeEcdsaPriv256;
    if (!ecdsa || store_public_key(key)) {
      crypto_command_show_status(store_private_key(key), key, "write");
    }
  }
  qoro_hal_crypto_storage_free(key);
}

void crypto_gen_csr(QoroString* args, const char* typed) {
  QoroHalCryptoPartition partition;
  if (!read_partition(args, &partition)) {
    complain("crypto gen_csr", kUsagePartition, typed);
    return;
  }
  uint32_t id = 0;
  uint32_t flags = 0;
  if (!read_hex(args, &id) || !read_hex(args, &flags)) {
    complain("crypto gen_csr", kUsageGenCsr, typed);
    return;
  }
  // What remains after partition, id and flags is the subject; surrounding whitespace is trimmed
  // so a blank remainder counts as empty.
  qoro_string_trim(args, "  \n\r\t");
  const char* subject = qoro_string_get_cstr(args);
  if (subject[0] == '\0') {
    printf("Warning: Subject name is required for CSR generation\r\n");
    subject = kDefaultSubject;
    printf("Using default subject name: %s\r\n", subject);
  }
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(partition);
  key->header.type = QoroHalCryptoKeyTypeEcdsaPriv256;
  key->header.id = id;
  // The CSR is made from the plain key: the wrap flag is set only for storing it.
  key->header.flags = flags & ~static_cast<uint32_t>(QoroHalCryptoKeyFlagWrap);
  // Always a 32-byte ECDSA-256 private key, then its public key, then the CSR, in that order; a
  // failure in either of the first two has already printed its own result line.
  if (fill_random(key, 32) && store_public_key(key)) {
    QoroHalCryptoStatus status = qoro_hal_crypto_storage_gen_csr_der_ecdsa256(key, subject);
    if (status == QoroHalCryptoStatusOk) {
      printf("Generated CSR successfully\r\n");
      // The caller's flags are restored with the wrap bit set, so the stored private key is always
      // wrapped.
      key->header.flags |= QoroHalCryptoKeyFlagWrap;
      status = store_private_key(key);
    } else {
      printf("Error: Failed to generate CSR\r\n");
    }
    // Reports either the CSR failure or the outcome of storing the private key.
    crypto_command_show_status(status, key, "write");
  }
  qoro_hal_crypto_storage_free(key);
}

void crypto_list(QoroString* args, const char* typed) {
  QoroHalCryptoPartition partition;
  if (!read_partition(args, &partition)) {
    complain("crypto list", kUsageList, typed);
    return;
  }
  printf("\t<part>\t<type>\t<id>\r\n");
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(partition);
  QoroHalCryptoStatus status;
  // The same key object serves as cursor, so each call moves on to the next record of the
  // partition.
  while ((status = qoro_hal_crypto_storage_get_next_key(key)) == QoroHalCryptoStatusOk) {
    printf("key:\t%d\t%d\t0x%08lX\r\n",
           static_cast<int>(partition),
           static_cast<int>(key->header.type),
           (unsigned long)key->header.id);
  }
  // NotFound and StorageFull both count as the normal end of the walk and print success; any other
  // status is reported with the last key's fields.
  if (status == QoroHalCryptoStatusNotFound || status == QoroHalCryptoStatusStorageFull) {
    print_ret(true);
  } else {
    crypto_command_show_status(status, key, "read");
  }
  qoro_hal_crypto_storage_free(key);
}

}  // namespace

extern "C" void crypto_command(PipeSide* pipe, QoroString* args, void* context) {
  (void)pipe;
  (void)context;
  // The record stays open across the whole subcommand and is closed after it returns.
  qoro_record_open(kWifiRecord);
  QoroString* subcommand = qoro_string_alloc();
  QoroString* typed = qoro_string_alloc();
  // The subcommand is taken first, so typed holds only the arguments after it; usage complaints
  // quote exactly those.
  const bool named = args_read_string_and_trim(args, subcommand);
  // Copied before any subcommand consumes args, so later parsing cannot change what gets quoted.
  qoro_string_set(typed, args);
  const char* typed_arguments = qoro_string_get_cstr(typed);
  if (!named) {
    crypto_command_print_usage();
  } else if (qoro_string_cmp_str(subcommand, "dump") == 0) {
    crypto_dump();
  } else if (qoro_string_cmp_str(subcommand, "wipe") == 0) {
    crypto_wipe(args, typed_arguments);
  } else if (qoro_string_cmp_str(subcommand, "write") == 0) {
    crypto_write(args, typed_arguments);
  } else if (qoro_string_cmp_str(subcommand, "read") == 0) {
    crypto_read(args, typed_arguments);
  } else if (qoro_string_cmp_str(subcommand, "gen") == 0) {
    crypto_gen(args, typed_arguments);
  } else if (qoro_string_cmp_str(subcommand, "gen_csr") == 0) {
    crypto_gen_csr(args, typed_arguments);
  } else if (qoro_string_cmp_str(subcommand, "list") == 0) {
    crypto_list(args, typed_arguments);
  } else {
    crypto_command_print_usage();
  }
  // Strings are freed after dispatch because typed_arguments points into typed.
  qoro_string_free(typed);
  qoro_string_free(subcommand);
  qoro_record_close(kWifiRecord);
}
