// The key storage: an append-only record log in the network processor's common flash.
#include "qoro_hal/qoro_hal_crypto_storage.h"

#include <stdlib.h>
#include <string.h>

#include "mbedtls/ecp.h"
#include "mbedtls/pk.h"
#include "mbedtls/x509_csr.h"
#include "psa/crypto.h"
#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro_hal/qoro_hal_crypto.h"
#include "qoro_hal/qoro_hal_crypto_storage_i.h"
#include "sl_si91x_common_flash.h"
#include "sl_si91x_trng.h"
#include "toolbox_r5k/crc32_calc.h"

#define TAG "QoroHalCryptoStorage"

namespace {

// Erased flash reads as all ones, so a header whose magic is all ones marks the first unused
// position of a partition.
constexpr uint32_t kErasedMagic = 0xFFFFFFFFU;
constexpr uint32_t kHeaderSize = QORO_HAL_CRYPTO_KEY_HEADER_SIZE;
constexpr uint16_t kDataSize = QORO_HAL_CRYPTO_KEY_DATA_SIZE;
// The CRC covers the header up to (not including) its crc32 field.
constexpr size_t kCrcHeaderBytes = 24;
// AES block size, used when rounding plain keys up to their wrapped length.
constexpr size_t kBlock = 16;
// DER output buffer for CSR generation; the mbedtls writer fills it from its end.
constexpr size_t kCsrBufferSize = 2048;
// The most TRNG read attempts made while the driver keeps reporting duplicate entropy.
constexpr uint32_t kTrngRetries = 10;

// The TRNG's programmed key: four fixed words.
uint32_t trng_key[4] = {0x56595845, 0x4C2D5452, 0x4E472D4B, 0x45592D30};

// Keys imported into PSA here are SECP-R1 key pairs limited to ECDSA with SHA-256.
constexpr psa_key_type_t kPsaEccKeyPair = PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1);
constexpr psa_algorithm_t kPsaEcdsaSha256 = PSA_ALG_ECDSA(PSA_ALG_SHA_256);
// Usage of the volatile key that is imported only to export its public point.
constexpr psa_key_usage_t kPsaUsageMessage =
    PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE;
// Usage of the key imported to sign a CSR; it adds the hash sign and verify flags to the message
// ones.
constexpr psa_key_usage_t kPsaUsageSignVerify =
    PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH | PSA_KEY_USAGE_SIGN_MESSAGE |
    PSA_KEY_USAGE_VERIFY_MESSAGE;

// What a scan of a partition ended on.
enum class ScanEnd {
  kFound,      // the wanted record is at the position
  kEnd,        // erased flash: the end of the used area
  kOffTheEnd,  // the records run to the partition's end
  kFailed,     // a flash read failed, or the storage is damaged at the position
};

// Flash offsets of one partition. Records start at first, and a record may not run past last.
struct Partition {
  uint32_t first;
  uint32_t last;
};

// Only the main and user partitions hold keys. Any other value crashes, so callers can use the
// result without checking it.
Partition partition_of(QoroHalCryptoPartition partition) {
  switch (partition) {
    case QoroHalCryptoPartitionMain:
      return {QORO_HAL_CRYPTO_PARTITION_MAIN_FIRST, QORO_HAL_CRYPTO_PARTITION_MAIN_LAST};
    case QoroHalCryptoPartitionUser:
      return {QORO_HAL_CRYPTO_PARTITION_USER_FIRST, QORO_HAL_CRYPTO_PARTITION_USER_LAST};
    default:
      QORO_LOG_E(TAG, "Unsupported partition for key storage: %d", static_cast<int>(partition));
      qoro_crash("Unsupported partition for key storage");
  }
}

// An object made by qoro_hal_crypto_storage_alloc passes, because it carries the magic and a data
// buffer.
void check_object(const QoroHalCryptoKey* key) {
  qoro_check(key != nullptr);
  qoro_check(key->header.magic_number == QORO_HAL_CRYPTO_KEY_MAGIC);
  qoro_check(key->data != nullptr);
}

// Reads length bytes of the network processor's common flash. A driver failure is logged and
// returns false.
bool flash_read(uint32_t address, void* out, size_t length) {
  const sl_status_t status =
      sl_si91x_command_to_read_common_flash(address, length, static_cast<uint8_t*>(out));
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to read from NWP flash: 0x%08lx\r\n", (unsigned long)status);
    return false;
  }
  return true;
}

// The length is narrowed to 16 bits for the driver. Callers write either a header or at most
// kDataSize data bytes at a time.
bool flash_write(uint32_t address, const void* data, size_t length) {
  const sl_status_t status = sl_si91x_command_to_write_common_flash(
      address, static_cast<const uint8_t*>(data), static_cast<uint16_t>(length), 0);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to write to NWP flash: 0x%08lx\r\n", (unsigned long)status);
    return false;
  }
  return true;
}

// A header that no writer made: a torn or damaged write. Its length cannot be trusted, so nothing
// after it can be found.
bool header_is_damaged(const QoroHalCryptoKeyHeader& header) {
  // A size above the data area would make scan jump into the middle of later data. So both a
  // foreign magic and an oversized length count as damage.
  return header.magic_number != QORO_HAL_CRYPTO_KEY_MAGIC || header.size > kDataSize;
}

void log_damage(uint32_t address) {
  QORO_LOG_E(TAG, "Key storage damaged at 0x%08lx: no record header", (unsigned long)address);
}

// Walks the partition's headers from its first offset. Stops on the record (type, id) when
// `match` is set, at erased flash, past the partition, or on a failure; `*position` is where.
ScanEnd scan(const Partition& part, bool match, uint32_t type, uint32_t id, uint32_t* position) {
  // Each step reads one header and jumps past its data: a record of size 40 at p puts the next
  // header at p + kHeaderSize + 40. With match off, the walk stops only at erased flash, a
  // boundary or a failure, and an erased stop gives the append position.
  uint32_t p = part.first;
  // Stays kOffTheEnd only when the loop runs out because another header would not fit before last.
  ScanEnd end = ScanEnd::kOffTheEnd;
  while (p + kHeaderSize <= part.last) {
    QoroHalCryptoKeyHeader header;
    if (!flash_read(p, &header, sizeof(header))) {
      end = ScanEnd::kFailed;
      break;
    }
    // The erased test comes before the damage test, because erased flash also fails the magic
    // comparison.
    if (header.magic_number == kErasedMagic) {
      end = ScanEnd::kEnd;
      break;
    }
    if (header_is_damaged(header)) {
      log_damage(p);
      end = ScanEnd::kFailed;
      break;
    }
    if (match && header.type == type && header.id == id) {
      end = ScanEnd::kFound;
      break;
    }
    p += kHeaderSize + header.size;
  }
  *position = p;
  return end;
}

// The check value chains the first 24 header bytes with the whole data area of key->length bytes,
// not just size bytes. That is why readers and writers zero the data past size.
uint32_t record_crc(const QoroHalCryptoKey* key) {
  const uint32_t crc = crc32_calc_buffer(0, &key->header, kCrcHeaderBytes);
  return crc32_calc_buffer(crc, key->data, key->length);
}

size_t round_up(size_t length) { return (length + kBlock - 1) / kBlock * kBlock; }

// The HMAC mode that wraps keys of `type`, or false for a type that is no HMAC key.
bool hmac_mode_of(uint32_t type, QoroHalCryptoHmacShaMode* mode) {
  // Only the four HMAC key types map to a mode. wrap_data uses a false result to choose the plain
  // block wrap.
  switch (type) {
    case QoroHalCryptoKeyTypeHmacSha1:
      *mode = QoroHalCryptoHmacShaModeSha1;
      return true;
    case QoroHalCryptoKeyTypeHmacSha256:
      *mode = QoroHalCryptoHmacShaModeSha256;
      return true;
    case QoroHalCryptoKeyTypeHmacSha384:
      *mode = QoroHalCryptoHmacShaModeSha384;
      return true;
    case QoroHalCryptoKeyTypeHmacSha512:
      *mode = QoroHalCryptoHmacShaModeSha512;
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Internal steps ----

extern "C" QoroHalCryptoStatus qoro_hal_crypto_storage_read_address(QoroHalCryptoKey* key,
                                                                    uint32_t address) {
  // Loads the record at address into key without checking its CRC. The header is validated for
  // magic and size before it replaces the object's header, and data is read only when size is
  // non-zero.
  check_object(key);
  QoroHalCryptoKeyHeader header;
  if (!flash_read(address, &header, sizeof(header))) {
    return QoroHalCryptoStatusFail;
  }
  // A damaged header's size would run past the data area.
  if (header_is_damaged(header)) {
    log_damage(address);
    return QoroHalCryptoStatusFail;
  }
  // A damaged or unreadable header leaves the object's previous header in place.
  key->header = header;
  // Bytes past `size` are zero, as the CRC expects.
  memset(key->data, 0, key->length);
  if (header.size > 0 && !flash_read(address + kHeaderSize, key->data, header.size)) {
    return QoroHalCryptoStatusFail;
  }
  return QoroHalCryptoStatusOk;
}

extern "C" QoroHalCryptoStatus qoro_hal_crypto_storage_check_key_slot_is_free(QoroHalCryptoKey* key,
                                                                              uint32_t start,
                                                                              uint32_t last) {
  check_object(key);
  // The span checked is the record as it would be written now: the header plus header.size data
  // bytes.
  const uint32_t length = kHeaderSize + key->header.size;
  // A record that would run past last is reported as StorageFull, as distinct from a span that is
  // simply not erased.
  if (start + length > last) {
    QORO_LOG_E(TAG, "Key exceeds storage limits");
    return QoroHalCryptoStatusStorageFull;
  }
  auto* scratch = static_cast<uint8_t*>(malloc(length));
  QoroHalCryptoStatus status = QoroHalCryptoStatusOk;
  if (!flash_read(start, scratch, length)) {
    status = QoroHalCryptoStatusFail;
  } else {
    for (uint32_t i = 0; i < length; i++) {
      // Every byte of the span must still read 0xFF, the erased value. Anything else means
      // something was written there, which is reported as Fail.
      if (scratch[i] != 0xFF) {
        status = QoroHalCryptoStatusFail;
        break;
      }
    }
  }
  // The scratch copy is wiped before it is released.
  memset(scratch, 0, length);
  free(scratch);
  return status;
}

extern "C" QoroHalCryptoStatus qoro_hal_crypto_storage_find_empty_slot(QoroHalCryptoKey* key,
                                                                       uint32_t* address) {
  check_object(key);
  qoro_check(address != nullptr);
  // Scans with matching on, so one walk both rejects an existing record with the same type and id
  // and, if none exists, stops at the first erased header, which is the append position.
  const Partition part = partition_of(key->partition);
  uint32_t p = 0;
  QoroHalCryptoStatus status;
  switch (scan(part, true, key->header.type, key->header.id, &p)) {
    case ScanEnd::kFound:
      status = QoroHalCryptoStatusDuplicate;
      break;
    case ScanEnd::kEnd:
      status = QoroHalCryptoStatusOk;
      break;
    default:
      status = QoroHalCryptoStatusFail;
      break;
  }
  // The boundary test runs before the scan outcome is returned. A walk that ran to the partition's
  // end therefore reports StorageFull rather than Fail.
  if (p + kHeaderSize >= part.last) {
    return QoroHalCryptoStatusStorageFull;
  }
  if (status != QoroHalCryptoStatusOk) {
    return status;
  }
  // Past the erased header, the whole span the new record needs must be erased and inside the
  // partition.
  status = qoro_hal_crypto_storage_check_key_slot_is_free(key, p, part.last);
  if (status == QoroHalCryptoStatusOk) {
    *address = p;
  }
  return status;
}

// ---- Record objects ----

extern "C" QoroHalCryptoKey* qoro_hal_crypto_storage_alloc(QoroHalCryptoPartition partition) {
  partition_of(partition);
  auto* key = static_cast<QoroHalCryptoKey*>(calloc(1, sizeof(QoroHalCryptoKey)));
  // The reserved fields start as all ones, the erased flash value, and are written with the header
  // unchanged.
  key->header.magic_number = QORO_HAL_CRYPTO_KEY_MAGIC;
  key->header.reserved = 0xFFFF;
  key->header.reserved1 = 0xFFFFFFFFU;
  key->partition = partition;
  // ADDRESS_NONE means the object has no flash position yet; get_next_key then starts at the
  // partition's first record.
  key->address = QORO_HAL_CRYPTO_KEY_ADDRESS_NONE;
  // Every object carries a full kDataSize buffer, and header.size says how much of it is the
  // record.
  key->length = kDataSize;
  key->data = static_cast<uint8_t*>(calloc(1, kDataSize));
  return key;
}

extern "C" void qoro_hal_crypto_storage_free(QoroHalCryptoKey* key) {
  qoro_check(key != nullptr);
  if (key->data != nullptr) {
    // Data and header are wiped before release, so key bytes do not stay in freed memory.
    memset(key->data, 0, kDataSize);
    memset(&key->header, 0, sizeof(key->header));
    free(key->data);
    key->data = nullptr;
  }
  free(key);
}

// Replaces the object's data by its wrapped form; false (logged) when it would not fit a record.
static bool wrap_data(QoroHalCryptoKey* key) {
  // For example, a 20-byte key rounds up to 32. If that exceeds the data area, the record could
  // not hold the blob.
  const size_t rounded = round_up(key->header.size);
  if (rounded > key->length) {
    QORO_LOG_E(TAG, "Key of %u bytes is too long to be wrapped", key->header.size);
    return false;
  }
  // Room for the network processor's padding of HMAC keys, whatever the block.
  auto* scratch = static_cast<uint8_t*>(calloc(1, rounded + kBlock));
  bool ok = true;
  QoroHalCryptoHmacShaMode hmac_mode;
  // HMAC types go through the padding wrap, whose result length comes from the network processor.
  // All other types take the plain wrap, whose blob has the rounded length.
  if (hmac_mode_of(key->header.type, &hmac_mode)) {
    uint32_t wrapped_size = 0;
    qoro_hal_crypto_hmac_wrap_key(key->header.size, key->data, hmac_mode, scratch, &wrapped_size);
    // The reported length is checked against both the record and the scratch buffer before
    // anything is copied.
    if (wrapped_size > key->length || wrapped_size > rounded + kBlock) {
      QORO_LOG_E(
          TAG, "Wrapped key of %lu bytes does not fit a record", (unsigned long)wrapped_size);
      ok = false;
    } else {
      // The plain key is wiped from the whole data area before the blob is copied in, so no
      // plaintext tail remains past the new size.
      memset(key->data, 0, key->length);
      memcpy(key->data, scratch, wrapped_size);
      key->header.size = static_cast<uint16_t>(wrapped_size);
    }
  } else {
    qoro_hal_crypto_wrap_key(key->header.size, key->data, scratch);
    memset(key->data, 0, key->length);
    memcpy(key->data, scratch, rounded);
    // header.size now counts the wrapped bytes, which are what gets written and checksummed.
    key->header.size = static_cast<uint16_t>(rounded);
  }
  memset(scratch, 0, rounded + kBlock);
  free(scratch);
  return ok;
}

// Appends key as a new record. It finds the erased position after the last record while rejecting
// a duplicate type and id, wraps the data in place when flagged, stamps the CRC, writes the header
// and then the data, and reads the record back to compare. After a wrapped write, the caller's
// object holds the blob, not the key.
extern "C" QoroHalCryptoStatus qoro_hal_crypto_storage_write(QoroHalCryptoKey* key) {
  qoro_check(key != nullptr);
  qoro_check(key->header.size <= key->length);
  check_object(key);
  uint32_t p = 0;
  QoroHalCryptoStatus status = qoro_hal_crypto_storage_find_empty_slot(key, &p);
  if (status == QoroHalCryptoStatusDuplicate) {
    QORO_LOG_E(TAG,
               "Key with type %d and id 0x%08lx already exists",
               static_cast<int>(key->header.type),
               (unsigned long)key->header.id);
    return status;
  }
  if (status == QoroHalCryptoStatusStorageFull) {
    QORO_LOG_E(TAG, "No free space for key storage");
    return status;
  }
  if (status != QoroHalCryptoStatusOk) {
    QORO_LOG_E(TAG, "Failed to find a clean place for key storage: %d", static_cast<int>(status));
    return status;
  }
  // Remembers the size the free-span check covered, to tell whether wrapping made the record
  // longer.
  const uint16_t checked_size = key->header.size;
  if ((key->header.flags & QoroHalCryptoKeyFlagWrap) != 0) {
    if (!wrap_data(key)) {
      return QoroHalCryptoStatusFail;
    }
    // Wrapping rounds the data up: the place was checked for the shorter record.
    if (key->header.size > checked_size) {
      status =
          qoro_hal_crypto_storage_check_key_slot_is_free(key, p, partition_of(key->partition).last);
      if (status != QoroHalCryptoStatusOk) {
        QORO_LOG_E(TAG, "No free space for key storage");
        // Any recheck failure other than StorageFull is reported as plain Fail.
        return status == QoroHalCryptoStatusStorageFull ? status : QoroHalCryptoStatusFail;
      }
    }
  }
  // The check value runs over the whole data area, which is zero past `size`.
  memset(key->data + key->header.size, 0, key->length - key->header.size);
  // The CRC is computed after wrapping, so it covers the bytes actually stored.
  key->header.crc32 = record_crc(key);
  if (!flash_write(p, &key->header, kHeaderSize) ||
      (key->header.size > 0 && !flash_write(p + kHeaderSize, key->data, key->header.size))) {
    return QoroHalCryptoStatusFail;
  }
  // The read-back uses a fresh object, so the comparison is against flash. It covers the header
  // and the whole zero-padded data area.
  QoroHalCryptoKey* check = qoro_hal_crypto_storage_alloc(key->partition);
  status = qoro_hal_crypto_storage_read_address(check, p);
  // A read-back that fails outright returns its own status. Only a record that reads back but
  // differs gives FailWrite.
  if (status == QoroHalCryptoStatusOk && (memcmp(&check->header, &key->header, kHeaderSize) != 0 ||
                                          memcmp(check->data, key->data, key->length) != 0)) {
    QORO_LOG_E(TAG, "Failed to write key\r\n");
    status = QoroHalCryptoStatusFailWrite;
  }
  qoro_hal_crypto_storage_free(check);
  key->address = p;
  return status;
}

// Finds the first record with this type and id, loads it and verifies its CRC. The object's
// address is set to where the scan stopped in every case.
extern "C" QoroHalCryptoStatus qoro_hal_crypto_storage_read(QoroHalCryptoKey* key,
                                                            QoroHalCryptoKeyType type,
                                                            uint32_t id) {
  qoro_check(key != nullptr);
  check_object(key);
  const Partition part = partition_of(key->partition);
  uint32_t p = 0;
  QoroHalCryptoStatus status;
  switch (scan(part, true, type, id, &p)) {
    case ScanEnd::kFound:
      status = qoro_hal_crypto_storage_read_address(key, p);
      break;
    case ScanEnd::kEnd:
      status = QoroHalCryptoStatusNotFound;
      break;
    default:
      status = QoroHalCryptoStatusFail;
      break;
  }
  // A scan that stopped where no further header fits is reported as NotFound, overriding the
  // scan's own outcome.
  if (p + kHeaderSize >= part.last) {
    status = QoroHalCryptoStatusNotFound;
  }
  // The CRC is checked only on a loaded record. A mismatch leaves the loaded bytes in the object
  // and reports ErrorCrc.
  if (status == QoroHalCryptoStatusOk && record_crc(key) != key->header.crc32) {
    QORO_LOG_E(TAG, "Error: Key CRC32 mismatch for read key\r\n");
    status = QoroHalCryptoStatusErrorCrc;
  }
  key->address = p;
  return status;
}

// Iterates over records. With no address it starts at the partition's first offset; otherwise it
// jumps past the record it last held using that record's header.size, so the object's header must
// not be changed between calls.
extern "C" QoroHalCryptoStatus qoro_hal_crypto_storage_get_next_key(QoroHalCryptoKey* key) {
  check_object(key);
  const Partition part = partition_of(key->partition);
  const uint32_t p = key->address == QORO_HAL_CRYPTO_KEY_ADDRESS_NONE
                         ? part.first
                         : key->address + kHeaderSize + key->header.size;
  // Running into the partition's end ends the walk with StorageFull; reaching erased flash ends it
  // with NotFound.
  if (p + kHeaderSize >= part.last) {
    return QoroHalCryptoStatusStorageFull;
  }
  QoroHalCryptoKeyHeader header;
  if (!flash_read(p, &header, sizeof(header))) {
    return QoroHalCryptoStatusFail;
  }
  if (header.magic_number == kErasedMagic) {
    return QoroHalCryptoStatusNotFound;
  }
  // Damage is caught inside read_address; no CRC is checked on this walk.
  const QoroHalCryptoStatus status = qoro_hal_crypto_storage_read_address(key, p);
  if (status == QoroHalCryptoStatusOk) {
    // The address moves only after a successful load.
    key->address = p;
  }
  return status;
}

// ---- Derivation ----

namespace {

// Initialises PSA before each derivation. Only on success does the caller go on to import a key.
bool psa_init_logged() {
  const psa_status_t status = psa_crypto_init();
  if (status != PSA_SUCCESS) {
    QORO_LOG_E(TAG, "PSA crypto library initialization failed with error: %ld", (long)status);
    return false;
  }
  QORO_LOG_D(TAG, "PSA crypto library initialization Success");
  return true;
}

bool psa_import_logged(const QoroHalCryptoKey* key,
                       size_t bits,
                       psa_key_usage_t usage,
                       psa_key_id_t* id) {
  // Imports the stored private scalar, header.size bytes of plain data, as a volatile SECP-R1 key
  // pair of the given bit size. The caller must destroy the returned id.
  psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
  psa_set_key_type(&attributes, kPsaEccKeyPair);
  psa_set_key_bits(&attributes, bits);
  psa_set_key_usage_flags(&attributes, usage);
  psa_set_key_algorithm(&attributes, kPsaEcdsaSha256);
  psa_set_key_lifetime(&attributes, PSA_KEY_LIFETIME_VOLATILE);
  const psa_status_t status = psa_import_key(&attributes, key->data, key->header.size, id);
  // The attributes are reset after the import, whatever its outcome.
  psa_reset_key_attributes(&attributes);
  if (status != PSA_SUCCESS) {
    QORO_LOG_E(TAG, "Import Key failed with error: status %ld", (long)status);
    return false;
  }
  QORO_LOG_D(TAG, "Import Key success");
  return true;
}

// Adapts mbedtls's random callback to PSA's generator; the context is not used.
int psa_random(void* context, unsigned char* out, size_t length) {
  (void)context;
  return psa_generate_random(out, length) == PSA_SUCCESS ? 0 : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

}  // namespace

extern "C" QoroHalCryptoStatus qoro_hal_crypto_storage_gen_asymmetric_pub_key(
    QoroHalCryptoKey* key) {
  // Derives the public point of a stored plain ECDSA private key and stores it as a new record
  // with the same id and partition: 57 bytes for P-224, 65 for P-256.
  check_object(key);
  qoro_check(key->header.type == QoroHalCryptoKeyTypeEcdsaPriv224 ||
             key->header.type == QoroHalCryptoKeyTypeEcdsaPriv256);
  const bool p224 = key->header.type == QoroHalCryptoKeyTypeEcdsaPriv224;
  QoroHalCryptoKey* pub = qoro_hal_crypto_storage_alloc(key->partition);
  pub->header.type = p224 ? QoroHalCryptoKeyTypeEcdsaPub224 : QoroHalCryptoKeyTypeEcdsaPub256;
  pub->header.size = p224 ? 57 : 65;
  pub->header.id = key->header.id;
  // The public record is never wrapped, whatever the private key's flags say.
  pub->header.flags = key->header.flags & ~static_cast<uint32_t>(QoroHalCryptoKeyFlagWrap);
  QoroHalCryptoStatus result = QoroHalCryptoStatusFail;
  psa_key_id_t id = 0;
  if (psa_init_logged() && psa_import_logged(key, p224 ? 224 : 256, kPsaUsageMessage, &id)) {
    size_t exported = 0;
    psa_status_t status = psa_export_public_key(id, pub->data, pub->header.size, &exported);
    if (status != PSA_SUCCESS) {
      QORO_LOG_E(
          TAG, "Exporting a Public Key from Private key Failed with error: %ld", (long)status);
    } else {
      QORO_LOG_D(TAG, "Export Public Key from Private Key Success");
      // PSA must produce exactly the uncompressed length chosen above.
      qoro_check(exported == pub->header.size);
    }
    const psa_status_t destroyed = psa_destroy_key(id);
    if (destroyed != PSA_SUCCESS) {
      QORO_LOG_E(TAG, "Destroy Key failed with error : %ld", (long)destroyed);
    } else {
      QORO_LOG_D(TAG, "Destroy Key Success");
    }
    // The public record is written only when both the export and the release of the volatile key
    // succeeded. The write rejects it if a record of that type and id already exists.
    if (status == PSA_SUCCESS && destroyed == PSA_SUCCESS) {
      result = qoro_hal_crypto_storage_write(pub);
    }
  }
  // The temporary object is freed on every path.
  qoro_hal_crypto_storage_free(pub);
  return result;
}

extern "C" QoroHalCryptoStatus qoro_hal_crypto_storage_gen_csr_der_ecdsa256(
    QoroHalCryptoKey* key, const char* subject_name) {
  // Builds a DER certificate request signed with a stored plain P-256 private key and stores it as
  // a CSR record with the key's id. Everything is released after the single do-while(false) pass,
  // so each failure just breaks out.
  check_object(key);
  qoro_check(subject_name != nullptr);
  qoro_check(key->header.type == QoroHalCryptoKeyTypeEcdsaPriv256);
  qoro_check(key->header.size == 32);
  // The private scalar is read as raw bytes by both PSA and mbedtls, so a wrapped key is not
  // accepted.
  qoro_check((key->header.flags & QoroHalCryptoKeyFlagWrap) == 0);
  QoroHalCryptoKey* csr = qoro_hal_crypto_storage_alloc(key->partition);
  auto* der = static_cast<uint8_t*>(malloc(kCsrBufferSize));
  mbedtls_x509write_csr writer;
  mbedtls_x509write_csr_init(&writer);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  psa_key_id_t id = 0;
  QoroHalCryptoStatus result = QoroHalCryptoStatusFail;
  // 65 bytes hold an uncompressed P-256 point: one prefix byte and two 32-byte coordinates.
  uint8_t public_key[65];
  size_t public_length = 0;
  int error = 0;
  do {
    if (!psa_init_logged() || !psa_import_logged(key, 256, kPsaUsageSignVerify, &id)) {
      break;
    }
    error = mbedtls_x509write_csr_set_subject_name(&writer, subject_name);
    if (error != 0) {
      QORO_LOG_E(TAG, "Failed to set subject name for CSR: %d", error);
      break;
    }
    QORO_LOG_D(TAG, "Subject name set for CSR: %s", subject_name);
    mbedtls_x509write_csr_set_md_alg(&writer, MBEDTLS_MD_SHA256);
    // The key context: the P-256 key pair, its public point as PSA derived it. The signature's
    // nonce comes from PSA's random generator.
    psa_status_t status = psa_export_public_key(id, public_key, sizeof(public_key), &public_length);
    error = status == PSA_SUCCESS
                ? mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY))
                : MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    // The mbedtls key pair is filled by hand: the curve first, then the private scalar d, then the
    // public point Q from PSA's export. Any error skips the later steps.
    mbedtls_ecp_keypair* pair = error == 0 ? mbedtls_pk_ec(pk) : nullptr;
    if (pair != nullptr) {
      error = mbedtls_ecp_group_load(&pair->grp, MBEDTLS_ECP_DP_SECP256R1);
    }
    if (error == 0 && pair != nullptr) {
      error = mbedtls_mpi_read_binary(&pair->d, key->data, key->header.size);
    }
    if (error == 0 && pair != nullptr) {
      error = mbedtls_ecp_point_read_binary(&pair->grp, &pair->Q, public_key, public_length);
    }
    if (error != 0) {
      QORO_LOG_E(TAG, "Failed to setup key context for CSR: %d", error);
      break;
    }
    QORO_LOG_D(TAG, "Key context setup for CSR");
    mbedtls_x509write_csr_set_key(&writer, &pk);
    // A non-negative result is the DER length.
    const int n = mbedtls_x509write_csr_der(&writer, der, kCsrBufferSize, psa_random, nullptr);
    if (n < 0) {
      QORO_LOG_E(TAG, "Failed to generate CSR DER: %d", n);
      break;
    }
    QORO_LOG_D(TAG, "CSR DER generated successfully");
    if (static_cast<size_t>(n) > csr->length) {
      QORO_LOG_E(TAG, "CSR of %d bytes does not fit a record", n);
      break;
    }
    // The writer fills the buffer from its end.
    csr->header.type = QoroHalCryptoKeyTypeCsrDerEcdsa256;
    csr->header.id = key->header.id;
    csr->header.size = static_cast<uint16_t>(n);
    csr->header.flags = 0;
    // The DER fills the last n bytes, so with n = 400 the copy starts at offset 2048 - 400 = 1648.
    memcpy(csr->data, der + kCsrBufferSize - n, n);
    result = qoro_hal_crypto_storage_write(csr);
  } while (false);
  mbedtls_x509write_csr_free(&writer);
  mbedtls_pk_free(&pk);
  // A zero id means no key was imported, so there is nothing to destroy.
  if (id != 0) {
    psa_destroy_key(id);
  }
  // The DER buffer is wiped before it is released.
  memset(der, 0, kCsrBufferSize);
  free(der);
  qoro_hal_crypto_storage_free(csr);
  return result;
}

// Fills buf from the TRNG. It checks entropy, programs the fixed key, then reads, retrying only on
// duplicate entropy.
extern "C" QoroHalCryptoStatus qoro_hal_crypto_storage_gen_random_buf(uint8_t* buf, size_t size) {
  qoro_check(buf != nullptr);
  qoro_check(size >= 1 && size <= QORO_HAL_CRYPTO_STORAGE_RANDOM_MAX);
  sl_status_t status = sl_si91x_trng_entropy();
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to check TRNG entropy: 0x%08lx\r\n", (unsigned long)status);
    return QoroHalCryptoStatusFail;
  }
  status = sl_si91x_trng_program_key(trng_key, 4);
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to program TRNG key: 0x%08lx\r\n", (unsigned long)status);
    return QoroHalCryptoStatusFail;
  }
  // call counts attempts from 1. The loop ends on any status other than duplicate entropy, or
  // after the tenth attempt, whose status is kept.
  for (uint32_t call = 1;; call++) {
    status =
        sl_si91x_trng_get_random_num(reinterpret_cast<uint32_t*>(buf), static_cast<uint16_t>(size));
    if (status != SL_STATUS_TRNG_DUPLICATE_ENTROPY || call == kTrngRetries) {
      break;
    }
  }
  // A tenth duplicate-entropy status also lands here and is reported as Fail.
  if (status != SL_STATUS_OK) {
    QORO_LOG_E(TAG, "Failed to get random numbers: 0x%08lx\r\n", (unsigned long)status);
    return QoroHalCryptoStatusFail;
  }
  return QoroHalCryptoStatusOk;
}
