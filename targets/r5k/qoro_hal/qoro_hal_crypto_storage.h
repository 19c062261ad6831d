/// The key storage: the device's long-lived secrets and credentials (TLS client keys and
/// certificates, the Matter factory records, whatever the key tool writes) as an append-only log of
/// typed records in two partitions of the network processor's common flash. A record is found by
/// (type, id), unique within its partition. Private and symmetric keys can be stored wrapped by the
/// network processor, so that their plain bytes never rest in flash. The module also derives public
/// keys and certificate signing requests from a plain private key (PSA Crypto and Mbed TLS's X.509
/// writer) and draws key material from the network processor's TRNG.
///
/// Flash layout: records lie back to back from a partition's first offset, each a 28-byte header
/// (`QoroHalCryptoKeyHeader`) followed by `size` data bytes; the first erased header (magic
/// 0xFFFFFFFF) ends the used area. `crc32` covers the header's first 24 bytes and then the record's
/// data zero-padded to 996 bytes. Records are never changed in place; a partition is emptied only
/// as a whole, by erasing it (the key tool's wipe).
///
/// A record object (`QoroHalCryptoKey`) is the caller's: made by `qoro_hal_crypto_storage_alloc`,
/// filled (type, id, flags, size, data) before a write, loaded by a read or an iteration step, and
/// released by `qoro_hal_crypto_storage_free`, which wipes its data area. One object may serve
/// several reads or a whole iteration.
///
/// Threads: the module keeps no state and takes no lock; operations run on the caller's thread and
/// block on the network processor. Several readers may work at once; writes are expected from one
/// thread (the key tool during provisioning). Not for interrupt context.
///
/// Every flash failure and every refusal is logged (tag "QoroHalCryptoStorage") and returned as a
/// status. Misuse (crash): null objects, an object without the magic, `size` above `length`, a
/// wrong type for derivation, a wrapped key handed to CSR generation, an unknown partition (logged
/// first), a random buffer size outside 1..1024.
///
/// Matter's identity providers read their factory records (types MatterSetup, MatterAttestation,
/// MatterDeviceInfo) from the Main partition with alloc / read / free, and sign with the
/// attestation key through the crypto engine, unwrapping it when its record's wrap flag is set.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The record magic: the letters "VNTR" from the most significant byte.
#define QORO_HAL_CRYPTO_KEY_MAGIC 0x564E5452U
/// The data area of every record object; 996 + 28 = one KiB of flash at most per record.
#define QORO_HAL_CRYPTO_KEY_DATA_SIZE 996U
#define QORO_HAL_CRYPTO_KEY_HEADER_SIZE 28U
/// `address` of an object that has not been read, written or iterated yet.
#define QORO_HAL_CRYPTO_KEY_ADDRESS_NONE 0xFFFFFFFFU
/// The bytes that qoro_hal_crypto_storage_gen_random_buf draws at most.
#define QORO_HAL_CRYPTO_STORAGE_RANDOM_MAX 1024U

typedef enum : uint8_t {
  QoroHalCryptoPartitionMain = 0,  ///< offsets 0x0000 .. 0x3FFF
  QoroHalCryptoPartitionUser = 1,  ///< offsets 0x4000 .. 0x4FFF
  QoroHalCryptoPartitionMax = 2,
} QoroHalCryptoPartition;

/// The first and last offset of each partition, and the whole storage area (both partitions).
#define QORO_HAL_CRYPTO_PARTITION_MAIN_FIRST 0x0000U
#define QORO_HAL_CRYPTO_PARTITION_MAIN_LAST 0x3FFFU
#define QORO_HAL_CRYPTO_PARTITION_USER_FIRST 0x4000U
#define QORO_HAL_CRYPTO_PARTITION_USER_LAST 0x4FFFU
#define QORO_HAL_CRYPTO_STORAGE_SIZE 0x5000U

typedef enum : uint32_t {
  QoroHalCryptoKeyTypeAes128 = 0,
  QoroHalCryptoKeyTypeAes192 = 1,
  QoroHalCryptoKeyTypeAes256 = 2,
  QoroHalCryptoKeyTypeHmacSha1 = 3,
  QoroHalCryptoKeyTypeHmacSha256 = 4,
  QoroHalCryptoKeyTypeHmacSha384 = 5,
  QoroHalCryptoKeyTypeHmacSha512 = 6,
  QoroHalCryptoKeyTypeEcdsaPriv224 = 7,     ///< secp224r1 private key, 28 bytes
  QoroHalCryptoKeyTypeEcdsaPriv256 = 8,     ///< secp256r1 private key, 32 bytes
  QoroHalCryptoKeyTypeEcdsaPub224 = 9,      ///< uncompressed point, 57 bytes
  QoroHalCryptoKeyTypeEcdsaPub256 = 10,     ///< uncompressed point, 65 bytes
  QoroHalCryptoKeyTypeCsrDerEcdsa256 = 11,  ///< DER certificate signing request
  QoroHalCryptoKeyTypeCrtDerEcdsa256 = 12,  ///< DER X.509 certificate
  QoroHalCryptoKeyTypeMatterAttestation = 13,
  QoroHalCryptoKeyTypeMatterSetup = 14,
  QoroHalCryptoKeyTypeMatterDeviceInfo = 15,
  QoroHalCryptoKeyTypeNone = 0xFFFFFFFFU,
} QoroHalCryptoKeyType;

typedef enum : uint32_t {
  QoroHalCryptoKeyFlagWrap = 1,  ///< the data is a blob wrapped by the network processor
  QoroHalCryptoKeyFlagNone = 0xFFFFFFFFU,
} QoroHalCryptoKeyFlag;

typedef enum : uint8_t {
  QoroHalCryptoStatusOk = 0,
  QoroHalCryptoStatusFail = 1,
  QoroHalCryptoStatusFailWrite = 2,  ///< the written record does not read back equal
  QoroHalCryptoStatusStorageFull = 3,
  QoroHalCryptoStatusDuplicate = 4,
  QoroHalCryptoStatusNotFound = 5,
  QoroHalCryptoStatusErrorCrc = 6,
} QoroHalCryptoStatus;

/// A record's header, as it is in flash (packed, little-endian).
typedef struct __attribute__((packed)) {
  uint32_t magic_number;  ///< QORO_HAL_CRYPTO_KEY_MAGIC
  uint16_t reserved;      ///< 0xFFFF
  uint16_t size;          ///< data bytes after the header
  uint32_t type;          ///< QoroHalCryptoKeyType
  uint32_t flags;         ///< QoroHalCryptoKeyFlag bits; only bit 0 (wrap) is tested
  uint32_t id;
  uint32_t reserved1;  ///< 0xFFFFFFFF
  uint32_t crc32;
} QoroHalCryptoKeyHeader;

/// A record object in memory.
typedef struct __attribute__((packed)) {
  QoroHalCryptoKeyHeader header;
  uint16_t length;  ///< capacity of `data`: always 996
  uint8_t* data;    ///< the object's own zero-filled data area
  QoroHalCryptoPartition partition;
  uint32_t address;  ///< flash offset of the record's header after a read, write or iteration
} QoroHalCryptoKey;

#ifdef __cplusplus
static_assert(sizeof(QoroHalCryptoKeyHeader) == QORO_HAL_CRYPTO_KEY_HEADER_SIZE,
              "a record header is 28 bytes");
#endif

/// A new object of `partition`: magic set, reserved fields 0xFF.., `address` none, `length` 996,
/// a zero-filled data area; size, type, flags, id and crc32 are 0. Misuse: an unknown partition.
QoroHalCryptoKey* qoro_hal_crypto_storage_alloc(QoroHalCryptoPartition partition);
/// Wipes the data area and the header, frees both. Misuse: null key.
void qoro_hal_crypto_storage_free(QoroHalCryptoKey* key);

/// Appends the object's record to its partition (wrapping the data first when flags bit 0 is set:
/// `size` then becomes the wrapped length) and reads it back. Returns Ok (`address` holds the
/// record's offset), Duplicate (a record with the same type and id exists, untouched), StorageFull,
/// Fail (flash failure, or storage that cannot take more records: damaged or not erased where the
/// record would go) or FailWrite (the record reads back different; it stays in flash).
QoroHalCryptoStatus qoro_hal_crypto_storage_write(QoroHalCryptoKey* key);
/// Loads the record (type, id) of the object's partition into it and checks its CRC. Returns Ok,
/// NotFound, ErrorCrc (the loaded bytes stay in the object; treat the record as absent) or Fail
/// (flash failure, or damaged storage before the record was found).
QoroHalCryptoStatus qoro_hal_crypto_storage_read(QoroHalCryptoKey* key,
                                                 QoroHalCryptoKeyType type,
                                                 uint32_t id);
/// Loads the record after the one at `address` (the first one when `address` is none), without a
/// CRC check. Ok: loaded. NotFound or StorageFull: the end of the list. Fail: a flash failure or
/// damaged storage.
QoroHalCryptoStatus qoro_hal_crypto_storage_get_next_key(QoroHalCryptoKey* key);

/// Derives the public key of the object's plain ECDSA private key (EcdsaPriv224/256, not written
/// yet) and writes it as EcdsaPub224/256 with the same id, never wrapped. Returns the write's
/// status, or Fail when PSA cannot derive it.
QoroHalCryptoStatus qoro_hal_crypto_storage_gen_asymmetric_pub_key(QoroHalCryptoKey* key);
/// Builds a DER CSR for `subject_name` (Mbed TLS's distinguished-name syntax, "CN=..., O=...")
/// signed with the object's plain P-256 private key (EcdsaPriv256, 32 bytes) and writes it as
/// CsrDerEcdsa256 with the same id. Returns the write's status, or Fail when the CSR cannot be
/// built or does not fit a record.
QoroHalCryptoStatus qoro_hal_crypto_storage_gen_csr_der_ecdsa256(QoroHalCryptoKey* key,
                                                                 const char* subject_name);
/// Fills `size` (1 to 1024) bytes of `buf` from the network processor's TRNG. Ok or Fail.
QoroHalCryptoStatus qoro_hal_crypto_storage_gen_random_buf(uint8_t* buf, size_t size);

#ifdef __cplusplus
}
#endif
