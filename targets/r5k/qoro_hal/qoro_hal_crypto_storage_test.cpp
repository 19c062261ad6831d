// The key storage over the simulated common flash: the record layout and its check value, the
// refusals, wrapping, iteration, derivation of public keys and CSRs, the TRNG, damaged storage,
// and its promise under a power cut at every flash step of a sequence of writes.
#include "qoro_hal/qoro_hal_crypto_storage.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mbedtls/ecp.h"
#include "mbedtls/pk.h"
#include "mbedtls/sha256.h"
#include "mbedtls/x509_csr.h"
#include "qoro_hal/qoro_hal_crypto_storage_i.h"
#include "sim_nwp.h"
#include "sl_si91x_trng.h"
#include "tests/harness/qoro_test.h"
#include "toolbox_r5k/crc32_calc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic test data: byte i is seed * 37 + i * 11 + 1, kept to 8 bits, so pattern(3, 1) is
// {38, 49, 60}. Equal lengths with different seeds give different contents, which lets a test tell
// records and overwrites apart.
Bytes pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; i++) {
    bytes[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 1);
  }
  return bytes;
}

// RFC 6979 A.2.5: a P-256 key pair.
const Bytes kP256Private = {0xC9, 0xAF, 0xA9, 0xD8, 0x45, 0xBA, 0x75, 0x16, 0x6B, 0x5C, 0x21,
                            0x57, 0x67, 0xB1, 0xD6, 0x93, 0x4E, 0x50, 0xC3, 0xDB, 0x36, 0xE8,
                            0x9B, 0x12, 0x7B, 0x8A, 0x62, 0x2B, 0x12, 0x0F, 0x67, 0x21};
// The test compares this with bytes 1..32 of the public key derived from kP256Private, so the
// derivation is checked against a known result rather than only against itself.
const Bytes kP256PublicX = {0x60, 0xFE, 0xD4, 0xBA, 0x25, 0x5A, 0x9D, 0x31, 0xC9, 0x61, 0xEB,
                            0x74, 0xC6, 0x35, 0x6D, 0x68, 0xC0, 0x49, 0xB8, 0x92, 0x3B, 0x61,
                            0xFA, 0x6C, 0xE6, 0x69, 0x62, 0x2E, 0x60, 0xF2, 0x9F, 0xB6};

// What a test needs of a record.
struct Record {
  QoroHalCryptoPartition partition = QoroHalCryptoPartitionMain;
  // A plain integer rather than the enum, so tests can pass raw type numbers such as 8 or 12.
  uint32_t type = QoroHalCryptoKeyTypeAes128;
  uint32_t id = 0;
  // 0 leaves bit 0 clear, so the data is stored plain; QoroHalCryptoKeyFlagWrap sets it.
  uint32_t flags = 0;
  // Copied into the object's 996-byte data area, so it must not be longer than that.
  Bytes data;
};

// What a write left in the object, copied out before free wipes it.
struct Written {
  QoroHalCryptoStatus status;
  uint32_t address;
  uint16_t size;  // as stored (wrapped length for a wrapped key)
  Bytes stored;   // the data as stored
};

// Runs on the calling runtime thread.
Written write_record(const Record& r) {
  // The object is allocated, filled, written and freed within one call, so no record object
  // outlives a helper.
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(r.partition);
  key->header.type = r.type;
  key->header.id = r.id;
  key->header.flags = r.flags;
  key->header.size = static_cast<uint16_t>(r.data.size());
  memcpy(key->data, r.data.data(), r.data.size());
  // List-initialization evaluates left to right, so `address` and `size` are read only after the
  // write has set them; for a wrapped key `size` is by then the wrapped length.
  Written w{qoro_hal_crypto_storage_write(key), key->address, key->header.size, {}};
  // Copied before free, because free wipes the data area; for a wrapped key these are the wrapped
  // bytes, not the caller's.
  w.stored.assign(key->data, key->data + key->header.size);
  qoro_hal_crypto_storage_free(key);
  return w;
}

struct Read {
  QoroHalCryptoStatus status;
  QoroHalCryptoKeyHeader header{};
  Bytes data;
};

// A failed read yields empty data. On ErrorCrc the loaded bytes stay in the object but are dropped
// here, so a damaged record never compares equal to its stored form.
Read read_record(QoroHalCryptoPartition partition, uint32_t type, uint32_t id) {
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(partition);
  Read r{qoro_hal_crypto_storage_read(key, static_cast<QoroHalCryptoKeyType>(type), id)};
  // The header is copied for every status, so tests can inspect a header even when the read
  // failed.
  r.header = key->header;
  r.data.assign(key->data, key->data + (r.status == QoroHalCryptoStatusOk ? key->header.size : 0));
  qoro_hal_crypto_storage_free(key);
  return r;
}

// (type, id) of every record of the partition, in order, and the status that ended the list.
std::pair<std::vector<std::pair<uint32_t, uint32_t>>, QoroHalCryptoStatus> list(
    QoroHalCryptoPartition partition) {
  std::vector<std::pair<uint32_t, uint32_t>> records;
  // One object serves the whole iteration: its `address` starts as none, so the first step loads
  // the first record, and each later step moves on from the one just loaded.
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(partition);
  QoroHalCryptoStatus status;
  while ((status = qoro_hal_crypto_storage_get_next_key(key)) == QoroHalCryptoStatusOk) {
    // The braces copy the packed fields into temporaries; emplace_back takes references, and a
    // reference cannot bind to a field of a packed struct.
    records.emplace_back(uint32_t{key->header.type}, uint32_t{key->header.id});
  }
  qoro_hal_crypto_storage_free(key);
  // The final status is returned as well, so tests can tell a clean end (NotFound) from damage
  // (Fail).
  return {records, status};
}

class KeyStorage : public ::testing::Test {
 protected:
  // Each test starts with a booted simulated network processor, power on, erased flash, and the
  // log drained, so later log checks see only this test's lines.
  void SetUp() override {
    ASSERT_EQ(sim_nwp_boot_for_test(), SL_STATUS_OK);
    sim_nwp_flash_restore_power();
    sim_nwp_flash_wipe();
    qoro_test_take_log();
  }
};

// The first record starts at offset 0. The second follows at 28 + 32 = 60, right after the first
// record's header and its 32 data bytes, with no padding.
TEST_F(KeyStorage, RecordsGoBackToBackWithTheirCheckValue) {
  Written first;
  Written second;
  Read back;
  qoro_test_run([&] {
    first = write_record(
        {QoroHalCryptoPartitionMain, QoroHalCryptoKeyTypeEcdsaPriv256, 0x10, 0, pattern(32, 1)});
    second = write_record(
        {QoroHalCryptoPartitionMain, QoroHalCryptoKeyTypeCrtDerEcdsa256, 0x10, 0, pattern(500, 2)});
    // Read after the second write, proving that appending did not disturb the first record.
    back = read_record(QoroHalCryptoPartitionMain, QoroHalCryptoKeyTypeEcdsaPriv256, 0x10);
  });
  ASSERT_EQ(first.status, QoroHalCryptoStatusOk);
  ASSERT_EQ(second.status, QoroHalCryptoStatusOk);
  EXPECT_EQ(first.address, 0U);
  EXPECT_EQ(second.address, 28U + 32U);
  ASSERT_EQ(back.status, QoroHalCryptoStatusOk);
  EXPECT_EQ(back.data, pattern(32, 1));
  // The header in flash, byte for byte, and its CRC: 24 header bytes, the data, zeros to 996.
  uint8_t header[28];
  sim_nwp_flash_read_raw(0, header, sizeof(header));
  // The header fields in order, little-endian: magic, reserved 0xFFFF, size 32, type 8, flags 0,
  // id 0x10, and reserved1 0xFFFFFFFF.
  const uint8_t expected_head[24] = {0x52, 0x54, 0x4E, 0x56, 0xFF, 0xFF, 32,   0,
                                     8,    0,    0,    0,    0,    0,    0,    0,
                                     0x10, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(header, expected_head, sizeof(expected_head)), 0);
  Bytes covered(expected_head, expected_head + 24);
  const Bytes data = pattern(32, 1);
  covered.insert(covered.end(), data.begin(), data.end());
  // Zero-pads to 24 + 996 = 1020 bytes, so the CRC covers a fixed length whatever the record's
  // size.
  covered.resize(24 + 996, 0);
  uint32_t crc;
  memcpy(&crc, header + 24, 4);
  EXPECT_EQ(crc, crc32_calc_buffer(0, covered.data(), covered.size()));
  EXPECT_EQ(back.header.crc32, crc);
}

TEST_F(KeyStorage, RefusesDuplicatesAndRecordsPastThePartition) {
  Written duplicate;
  Written too_far;
  Read original;
  qoro_test_run([&] {
    ASSERT_EQ(write_record({QoroHalCryptoPartitionMain, 8, 0x10, 0, pattern(32, 1)}).status,
              QoroHalCryptoStatusOk);
    // Drains the log, so the checks below see only the lines from the refusals.
    qoro_test_take_log();
    duplicate = write_record({QoroHalCryptoPartitionMain, 8, 0x10, 0, pattern(32, 9)});
    original = read_record(QoroHalCryptoPartitionMain, 8, 0x10);
    // The User partition (4 KiB) takes three full records; the fourth would end past 0x4FFF.
    for (uint32_t id = 0; id < 3; id++) {
      ASSERT_EQ(write_record({QoroHalCryptoPartitionUser, 12, id, 0, pattern(996, 3)}).status,
                QoroHalCryptoStatusOk);
    }
    // Three full records of 28 + 996 bytes each are accepted first, so this fourth one must be
    // refused because of its position, not its size.
    too_far = write_record({QoroHalCryptoPartitionUser, 12, 3, 0, pattern(996, 3)});
  });
  EXPECT_EQ(duplicate.status, QoroHalCryptoStatusDuplicate);
  EXPECT_EQ(original.data, pattern(32, 1));
  const std::string log = qoro_test_take_log();
  // The type is logged in decimal and the id in eight hex digits.
  EXPECT_NE(log.find("Key with type 8 and id 0x00000010 already exists"), std::string::npos) << log;
  EXPECT_EQ(too_far.status, QoroHalCryptoStatusStorageFull);
  EXPECT_NE(log.find("Key exceeds storage limits"), std::string::npos) << log;
  EXPECT_NE(log.find("No free space for key storage"), std::string::npos) << log;
}

TEST_F(KeyStorage, DamagedDataReadsAsCrcErrorAndAbsentAsNotFound) {
  Read damaged;
  Read absent;
  Read other;
  qoro_test_run([&] {
    ASSERT_EQ(write_record({QoroHalCryptoPartitionMain, 12, 0x10, 0, pattern(100, 1)}).status,
              QoroHalCryptoStatusOk);
    ASSERT_EQ(write_record({QoroHalCryptoPartitionMain, 12, 0x11, 0, pattern(100, 2)}).status,
              QoroHalCryptoStatusOk);
    // Flips one bit of data byte 40 of the first record. Its header stays intact, so scans still
    // step over the record to the next one, at 28 + 100 = 128.
    const uint8_t flipped = static_cast<uint8_t>(pattern(100, 1)[40] ^ 0x01);
    sim_nwp_flash_write_raw(28 + 40, &flipped, 1);
    damaged = read_record(QoroHalCryptoPartitionMain, 12, 0x10);
    other = read_record(QoroHalCryptoPartitionMain, 12, 0x11);
    // Id 0x12 was never written, so the scan reaches the erased header and reports NotFound, not
    // Fail.
    absent = read_record(QoroHalCryptoPartitionMain, 12, 0x12);
  });
  EXPECT_EQ(damaged.status, QoroHalCryptoStatusErrorCrc);
  EXPECT_NE(qoro_test_take_log().find("Error: Key CRC32 mismatch for read key"), std::string::npos);
  EXPECT_EQ(other.status, QoroHalCryptoStatusOk);
  EXPECT_EQ(other.data, pattern(100, 2));
  EXPECT_EQ(absent.status, QoroHalCryptoStatusNotFound);
}

TEST_F(KeyStorage, WrappedKeysAreStoredAsTheNetworkProcessorWrapsThem) {
  Written aes;
  Written hmac;
  Written plain;
  qoro_test_run([&] {
    // 24 plain bytes of AES-192, which the test expects to be stored as 32 wrapped bytes.
    aes = write_record({QoroHalCryptoPartitionMain,
                        QoroHalCryptoKeyTypeAes192,
                        1,
                        QoroHalCryptoKeyFlagWrap,
                        pattern(24, 4)});
    hmac = write_record({QoroHalCryptoPartitionMain,
                         QoroHalCryptoKeyTypeHmacSha1,
                         1,
                         QoroHalCryptoKeyFlagWrap,
                         pattern(20, 5)});
    plain = write_record(
        {QoroHalCryptoPartitionMain, QoroHalCryptoKeyTypeAes128, 1, 0, pattern(16, 6)});
  });
  const Bytes secret = pattern(24, 4);
  ASSERT_EQ(aes.status, QoroHalCryptoStatusOk);
  EXPECT_EQ(aes.size, 32);
  // Searches for the secret's first 8 bytes in the stored data; finding none shows the plain key
  // was not kept as-is inside the wrapped form.
  EXPECT_EQ(std::search(aes.stored.begin(), aes.stored.end(), secret.begin(), secret.begin() + 8),
            aes.stored.end());
  ASSERT_EQ(hmac.status, QoroHalCryptoStatusOk);
  // Only the shape of the wrapped HMAC is pinned: a multiple of 16 bytes, and no shorter than the
  // 20 plain bytes.
  EXPECT_EQ(hmac.size % 16, 0);
  EXPECT_GE(hmac.size, 20);
  EXPECT_EQ(plain.stored, pattern(16, 6));
  // No plain byte run of the wrapped keys rests in flash.
  Bytes image(0x5000);
  sim_nwp_flash_read_raw(0, image.data(), image.size());
  EXPECT_EQ(std::search(image.begin(), image.end(), secret.begin(), secret.begin() + 8),
            image.end());
}

TEST_F(KeyStorage, IterationListsEveryRecordThenEnds) {
  std::pair<std::vector<std::pair<uint32_t, uint32_t>>, QoroHalCryptoStatus> empty;
  std::pair<std::vector<std::pair<uint32_t, uint32_t>>, QoroHalCryptoStatus> three;
  qoro_test_run([&] {
    // An erased partition ends its iteration at once with NotFound, not Fail.
    empty = list(QoroHalCryptoPartitionUser);
    for (uint32_t id = 0; id < 3; id++) {
      ASSERT_EQ(write_record({QoroHalCryptoPartitionUser, 14, id, 0, pattern(4, 1)}).status,
                QoroHalCryptoStatusOk);
    }
    three = list(QoroHalCryptoPartitionUser);
  });
  EXPECT_TRUE(empty.first.empty());
  EXPECT_EQ(empty.second, QoroHalCryptoStatusNotFound);
  // Records are listed in the order they were written, which is their order in flash.
  EXPECT_EQ(three.first, (std::vector<std::pair<uint32_t, uint32_t>>{{14, 0}, {14, 1}, {14, 2}}));
  EXPECT_EQ(three.second, QoroHalCryptoStatusNotFound);
}

TEST_F(KeyStorage, DerivesThePublicKeyAndAVerifiableCsr) {
  QoroHalCryptoStatus pub_status = QoroHalCryptoStatusFail;
  QoroHalCryptoStatus csr_status = QoroHalCryptoStatusFail;
  Read pub;
  Read csr;
  qoro_test_run([&] {
    QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(QoroHalCryptoPartitionMain);
    // This plain private key is never written itself; only the derived public key and the CSR are
    // stored, both under id 0x20.
    key->header.type = QoroHalCryptoKeyTypeEcdsaPriv256;
    key->header.id = 0x20;
    key->header.flags = 0;
    key->header.size = 32;
    memcpy(key->data, kP256Private.data(), 32);
    pub_status = qoro_hal_crypto_storage_gen_asymmetric_pub_key(key);
    csr_status = qoro_hal_crypto_storage_gen_csr_der_ecdsa256(key, "CN=Vyxel Test, O=Vyxel, C=DE");
    qoro_hal_crypto_storage_free(key);
    pub = read_record(QoroHalCryptoPartitionMain, QoroHalCryptoKeyTypeEcdsaPub256, 0x20);
    csr = read_record(QoroHalCryptoPartitionMain, QoroHalCryptoKeyTypeCsrDerEcdsa256, 0x20);
  });
  ASSERT_EQ(pub_status, QoroHalCryptoStatusOk);
  ASSERT_EQ(pub.status, QoroHalCryptoStatusOk);
  // 65 bytes = one prefix byte + 32 bytes of x + 32 bytes of y.
  EXPECT_EQ(pub.header.size, 65);
  EXPECT_EQ(pub.header.flags & QoroHalCryptoKeyFlagWrap, 0U);
  // 0x04 marks an uncompressed point.
  EXPECT_EQ(pub.data[0], 0x04);
  EXPECT_EQ(Bytes(pub.data.begin() + 1, pub.data.begin() + 33), kP256PublicX);
  ASSERT_EQ(csr_status, QoroHalCryptoStatusOk);
  ASSERT_EQ(csr.status, QoroHalCryptoStatusOk);
  // The CSR parses, names the subject, carries the public key and its signature verifies.
  mbedtls_x509_csr parsed;
  mbedtls_x509_csr_init(&parsed);
  // read_record copies exactly `size` bytes, so the parser gets the DER without padding.
  ASSERT_EQ(mbedtls_x509_csr_parse_der(&parsed, csr.data.data(), csr.data.size()), 0);
  char subject[128];
  mbedtls_x509_dn_gets(subject, sizeof(subject), &parsed.subject);
  EXPECT_STREQ(subject, "CN=Vyxel Test, O=Vyxel, C=DE");
  uint8_t hash[32];
  // Hashes the signed part of the request with SHA-256 (the last argument 0 selects SHA-256, not
  // SHA-224); verifying that hash with the public key the CSR carries shows that the CSR was
  // signed with the matching private key.
  mbedtls_sha256_ret(parsed.cri.p, parsed.cri.len, hash, 0);
  EXPECT_EQ(mbedtls_pk_verify(
                &parsed.pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), parsed.sig.p, parsed.sig.len),
            0);
  mbedtls_x509_csr_free(&parsed);
}

TEST_F(KeyStorage, RandomBytesRetryTheDuplicateStatusTenTimesAtMost) {
  struct Case {
    uint32_t failures;
    QoroHalCryptoStatus status;
  };
  const Case cases[] = {
      {0, QoroHalCryptoStatusOk}, {9, QoroHalCryptoStatusOk}, {10, QoroHalCryptoStatusFail}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    sim_nwp_trng_fail_next(c.failures, SL_STATUS_TRNG_DUPLICATE_ENTROPY);
    QoroHalCryptoStatus status = QoroHalCryptoStatusFail;
    Bytes buffer(1024, 0);
    qoro_test_run([&] { status = qoro_hal_crypto_storage_gen_random_buf(buffer.data(), 1024); });
    // Clears any failures still queued, so the next case and the later tests start clean; it runs
    // outside qoro_test_run, as the arming did.
    sim_nwp_trng_fail_next(0, SL_STATUS_OK);
    EXPECT_EQ(status, c.status);
    if (status == QoroHalCryptoStatusOk) {
      // The buffer started zeroed, so a changed buffer shows that random bytes were written into
      // it.
      EXPECT_NE(buffer, Bytes(1024, 0));
    }
  }
  // Only the ten-failure case exhausts the retries, so this is the line it logs, with the status
  // in hex.
  EXPECT_NE(qoro_test_take_log().find("Failed to get random numbers: 0x00000b62"),
            std::string::npos);
  // A separate failure path: a failing entropy check gives Fail even for 4 bytes, with its own log
  // line.
  sim_nwp_trng_set_entropy_failing(true);
  QoroHalCryptoStatus status = QoroHalCryptoStatusOk;
  qoro_test_run([&] {
    uint8_t b[4];
    status = qoro_hal_crypto_storage_gen_random_buf(b, 4);
  });
  sim_nwp_trng_set_entropy_failing(false);
  EXPECT_EQ(status, QoroHalCryptoStatusFail);
  EXPECT_NE(qoro_test_take_log().find("Failed to check TRNG entropy"), std::string::npos);
}

// A torn header (the power went while it was written) stops every scan there: the records before
// stay readable, nothing after it can be found, and no record is appended behind it.
TEST_F(KeyStorage, ATornHeaderKeepsEverythingBeforeIt) {
  Read before;
  Read absent;
  Written after;
  std::pair<std::vector<std::pair<uint32_t, uint32_t>>, QoroHalCryptoStatus> listed;
  qoro_test_run([&] {
    ASSERT_EQ(write_record({QoroHalCryptoPartitionMain, 12, 0x10, 0, pattern(60, 1)}).status,
              QoroHalCryptoStatusOk);
    // Two bytes written where the next header would begin, at 28 + 60 = 88, leaving the rest of
    // that header erased.
    const uint8_t torn[2] = {0x52, 0x54};  // half a magic
    sim_nwp_flash_write_raw(28 + 60, torn, sizeof(torn));
    before = read_record(QoroHalCryptoPartitionMain, 12, 0x10);
    absent = read_record(QoroHalCryptoPartitionMain, 12, 0x11);
    after = write_record({QoroHalCryptoPartitionMain, 12, 0x11, 0, pattern(60, 2)});
    listed = list(QoroHalCryptoPartitionMain);
  });
  EXPECT_EQ(before.status, QoroHalCryptoStatusOk);
  EXPECT_EQ(before.data, pattern(60, 1));
  // The scan cannot pass the damage to see whether id 0x11 exists, so the result is Fail, not
  // NotFound.
  EXPECT_EQ(absent.status, QoroHalCryptoStatusFail);
  EXPECT_EQ(after.status, QoroHalCryptoStatusFail);
  EXPECT_EQ(listed.first.size(), 1U);
  EXPECT_EQ(listed.second, QoroHalCryptoStatusFail);
  // 0x58 is offset 88, where the torn header starts.
  EXPECT_NE(qoro_test_take_log().find("Key storage damaged at 0x00000058"), std::string::npos);
}

TEST_F(KeyStorage, AHeaderClaimingMoreThanARecordIsDamageNotAnOverflow) {
  Read result;
  qoro_test_run([&] {
    ASSERT_EQ(write_record({QoroHalCryptoPartitionMain, 12, 0x10, 0, pattern(10, 1)}).status,
              QoroHalCryptoStatusOk);
    const uint8_t huge[2] = {0xFF, 0x7F};  // size 0x7FFF
    // The size field sits at header offset 6, after the 4-byte magic and the 2-byte reserved
    // field; bytes FF 7F give 0x7FFF = 32767, far beyond the 996-byte data area.
    sim_nwp_flash_write_raw(6, huge, sizeof(huge));
    result = read_record(QoroHalCryptoPartitionMain, 12, 0x10);
  });
  // The oversized header counts as damage, so the read fails.
  EXPECT_EQ(result.status, QoroHalCryptoStatusFail);
}

using KeyStorageDeathTest = KeyStorage;

TEST_F(KeyStorageDeathTest, MisuseCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      uint8_t b[1];
                      // A size of 0 lies outside the allowed range of 1 to 1024.
                      qoro_hal_crypto_storage_gen_random_buf(b, 0);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      static uint8_t b[1025];
                      // 1025 is one byte past QORO_HAL_CRYPTO_STORAGE_RANDOM_MAX.
                      qoro_hal_crypto_storage_gen_random_buf(b, 1025);
                    }),
                    "qoro_check failed");
  // Partition Max is the count of partitions, not a partition; the message is logged before the
  // crash.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_crypto_storage_alloc(QoroHalCryptoPartitionMax); }),
                    "Unsupported partition for key storage");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalCryptoKey* key =
                          qoro_hal_crypto_storage_alloc(QoroHalCryptoPartitionMain);
                      key->header.type = QoroHalCryptoKeyTypeEcdsaPriv256;
                      key->header.size = 32;
                      // CSR generation needs the plain key, so a set wrap flag counts as misuse.
                      key->header.flags = QoroHalCryptoKeyFlagWrap;
                      qoro_hal_crypto_storage_gen_csr_der_ecdsa256(key, "CN=x");
                    }),
                    "qoro_check failed");
}

// ---- Power loss ----

// The writes of the sweep: plain and wrapped keys, a full-size record, both partitions.
std::vector<Record> sweep_writes() {
  // Two of the six records are the same type of key with the same id in different partitions, and
  // one User record lets the sweep check that damage in one partition leaves the other writable.
  return {
      {QoroHalCryptoPartitionMain,
       QoroHalCryptoKeyTypeEcdsaPriv256,
       0x10,
       QoroHalCryptoKeyFlagWrap,
       pattern(32, 1)},
      {QoroHalCryptoPartitionMain, QoroHalCryptoKeyTypeCrtDerEcdsa256, 0x10, 0, pattern(420, 2)},
      {QoroHalCryptoPartitionUser,
       QoroHalCryptoKeyTypeHmacSha256,
       3,
       QoroHalCryptoKeyFlagWrap,
       pattern(32, 3)},
      {QoroHalCryptoPartitionMain, QoroHalCryptoKeyTypeMatterSetup, 4, 0, pattern(4, 4)},
      {QoroHalCryptoPartitionMain, QoroHalCryptoKeyTypeMatterAttestation, 1, 0, pattern(996, 5)},
      {QoroHalCryptoPartitionMain,
       QoroHalCryptoKeyTypeAes192,
       7,
       QoroHalCryptoKeyFlagWrap,
       pattern(24, 6)},
  };
}

// Cuts the power at every flash step of the writes in turn. After each cut: every record whose
// write finished reads back exactly as stored; the interrupted one is absent, a CRC error, or
// behind damage that stops the scan (Fail); nothing past it is invented. Then the rest of the
// writes: each is stored and reads back, or (after a torn header) every one is refused with Fail
// and the records before stay as they were.
TEST_F(KeyStorage, PowerCutAtEveryFlashStepKeepsFinishedRecords) {
  const std::vector<Record> writes = sweep_writes();
  // The stored form of each record (wrapping is deterministic on one chip).
  std::vector<Bytes> stored;
  SimNwpFlashCounters before;
  // Counters before and after the clean pass give the number of bytes programmed by this sequence
  // alone.
  sim_nwp_flash_get_counters(&before);
  qoro_test_run([&] {
    for (const Record& r : writes) {
      Written w = write_record(r);
      ASSERT_EQ(w.status, QoroHalCryptoStatusOk);
      stored.push_back(w.stored);
    }
  });
  SimNwpFlashCounters counters;
  sim_nwp_flash_get_counters(&counters);
  uint64_t cuts = 0;
  uint64_t torn_headers = 0;
  uint64_t crc_errors = 0;
  qoro_test_run([&] {
    // Each round starts from erased flash and cuts the power after one more flash step than the
    // last round; the loop ends only when every write completes before the cut.
    for (int64_t steps = 0;; steps++) {
      sim_nwp_flash_restore_power();
      sim_nwp_flash_wipe();
      sim_nwp_flash_cut_power_after(steps);
      size_t done = 0;
      for (; done < writes.size(); done++) {
        if (write_record(writes[done]).status != QoroHalCryptoStatusOk) {
          break;
        }
      }
      if (done == writes.size()) {
        ASSERT_TRUE(sim_nwp_flash_powered());
        // -1 disarms the cut, so later flash use in the test is not cut.
        sim_nwp_flash_cut_power_after(-1);
        break;  // every step has had its cut
      }
      SCOPED_TRACE(testing::Message()
                   << "power cut after " << steps << " steps, in write " << done);
      ASSERT_FALSE(sim_nwp_flash_powered()) << "a write failed without a power cut";
      // Power returns, as after a restart, before the storage is read again.
      sim_nwp_flash_restore_power();
      cuts++;
      const Record& cut = writes[done];
      for (size_t i = 0; i < done; i++) {
        const Read r = read_record(writes[i].partition, writes[i].type, writes[i].id);
        ASSERT_EQ(r.status, QoroHalCryptoStatusOk) << "record " << i;
        ASSERT_EQ(r.data, stored[i]) << "record " << i;
      }
      const Read interrupted = read_record(cut.partition, cut.type, cut.id);
      // Any of these statuses is accepted, but never Ok: a cut record must not look finished.
      ASSERT_TRUE(interrupted.status == QoroHalCryptoStatusNotFound ||
                  interrupted.status == QoroHalCryptoStatusErrorCrc ||
                  interrupted.status == QoroHalCryptoStatusFail)
          << static_cast<int>(interrupted.status);
      crc_errors += interrupted.status == QoroHalCryptoStatusErrorCrc;
      // The rest of the sequence on the restarted storage; the interrupted write is retried.
      const bool damaged = write_record(cut).status == QoroHalCryptoStatusFail;
      torn_headers += damaged;
      for (size_t i = done + 1; i < writes.size(); i++) {
        const Written w = write_record(writes[i]);
        const bool same_partition = writes[i].partition == cut.partition;
        // Damage blocks only its own partition; writes to the other one must still succeed and
        // read back.
        if (damaged && same_partition) {
          ASSERT_EQ(w.status, QoroHalCryptoStatusFail) << "write " << i;
        } else {
          ASSERT_EQ(w.status, QoroHalCryptoStatusOk) << "write " << i;
          const Read r = read_record(writes[i].partition, writes[i].type, writes[i].id);
          ASSERT_EQ(r.status, QoroHalCryptoStatusOk) << "write " << i;
          ASSERT_EQ(r.data, stored[i]) << "write " << i;
        }
      }
      // Checked again after the later appends, which must not have disturbed the finished records.
      for (size_t i = 0; i < done; i++) {
        ASSERT_EQ(read_record(writes[i].partition, writes[i].type, writes[i].id).data, stored[i]);
      }
    }
  });
  // Every programmed byte of the sequence was a cut point.
  EXPECT_GE(cuts, counters.bytes_programmed - before.bytes_programmed);
  // Both outcomes must have come up in the sweep, so some cuts tore a header and others left a CRC
  // mismatch.
  EXPECT_GT(torn_headers, 0U);
  EXPECT_GT(crc_errors, 0U);
  printf("power cuts tried: %llu (torn headers %llu, CRC errors %llu)\n",
         static_cast<unsigned long long>(cuts),
         static_cast<unsigned long long>(torn_headers),
         static_cast<unsigned long long>(crc_errors));
}

}  // namespace
