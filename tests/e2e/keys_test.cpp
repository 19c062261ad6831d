// The device's TLS identity end to end, through the host library and real OpenSSL: provisioning
// over a CLI session (key and CSR made on the co-processor, a test CA signs, the certificate goes
// back), a TLS 1.3 handshake with client authentication whose signature the co-processor makes,
// the channel-7 protocol and its malformed frames, and backup and restore of the key storage over
// channel 6.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/key_device.h"

namespace {

using namespace key_e2e;
using vyxel::link::tls_crypto::Outcome;
using vyxel::link::tls_crypto::Result;
namespace backup = vyxel::link::crypto_backup;
namespace tls = vyxel::link::tls_crypto;

constexpr char kSubject[] = "CN=vyxel-device-0042, O=Vyxel Test";
constexpr char kSubjectShown[] = "CN = vyxel-device-0042, O = Vyxel Test";

// Provisions slot 0 as production does, over the CLI session: a key and a CSR made on the
// co-processor, the CSR read back and checked, signed by the test CA, the certificate stored.
// Returns the certificate.
Bytes provision(KeyDevice& device, const TestPki& pki) {
  const std::string made = device.run(std::string("crypto gen_csr 0 10 0 ") + kSubject);
  EXPECT_EQ(made,
            "Generated public key successfully\n"
            "Generated CSR successfully\n"
            "Generated private key successfully\n"
            "Key 0:8:10 write SUCCESS\n"
            "RET: 0\n");
  const Bytes csr = key_data_of(device.run("crypto read 0 11 10"));
  EXPECT_GT(csr.size(), 100U);
  const CommandResult verified = pki.verify_csr(csr);
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
  EXPECT_NE(verified.output.find(kSubjectShown), std::string::npos) << verified.output;
  const Bytes certificate = pki.sign_csr(csr);
  EXPECT_EQ(device.run("crypto write 0 12 10 0 " + std::to_string(certificate.size()) + " " +
                       hex(certificate)),
            "Key 0:12:10 write SUCCESS\nRET: 0\n");
  return certificate;
}

// The P-256 public point of a DER certificate, uncompressed.
Bytes certificate_point(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  Bytes point(65);
  size_t length = 0;
  EVP_PKEY* key = x509 != nullptr ? X509_get0_pubkey(x509) : nullptr;
  if (key == nullptr || !EVP_PKEY_get_octet_string_param(
                            key, "encoded-pub-key", point.data(), point.size(), &length)) {
    ADD_FAILURE() << "no public key in the certificate";
  }
  X509_free(x509);
  point.resize(length);
  return point;
}

// The uncompressed public point of the P-256 scalar `d`.
Bytes point_of_scalar(const Bytes& d) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* scalar = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  EC_POINT* point = EC_POINT_new(group);
  Bytes out(65);
  EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  EC_POINT_free(point);
  BN_free(scalar);
  EC_GROUP_free(group);
  return out;
}

// Whether `signature` (DER) is a valid ECDSA signature over SHA-256 of `message` by `point`.
bool verifies(const Bytes& point, const Bytes& message, const Bytes& signature) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string("pub", const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", "provider=default");
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(from);
  EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(from);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      key != nullptr &&
      EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, "provider=default", key, nullptr) ==
          1 &&
      EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// The data of a record read straight from the flash image: the first record of (type, id).
Bytes stored_record(const Bytes& image, uint32_t type, uint32_t id, uint32_t* flags) {
  for (size_t first : {size_t{0}, backup::kUserPartitionOffset}) {
    const size_t last = first == 0 ? backup::kUserPartitionOffset - 1 : backup::kImageSize - 1;
    for (size_t p = first; p + 28 <= last;) {
      uint32_t header[7];
      memcpy(header, &image[p], sizeof(header));
      if (header[0] != 0x564E5452) {
        break;
      }
      const uint16_t size = static_cast<uint16_t>(header[1] >> 16);
      if (header[2] == type && header[4] == id) {
        *flags = header[3];
        return Bytes(image.begin() + p + 28, image.begin() + p + 28 + size);
      }
      p += 28 + size;
    }
  }
  return {};
}

class TlsIdentity : public testing::Test {
 protected:
  KeyDevice device_;
  TestPki pki_{device_.dir()};
};

TEST_F(TlsIdentity, ProvisionedKeySignsATls13HandshakeAndNeverLeavesTheDevice) {
  const Bytes certificate = provision(device_, pki_);
  ASSERT_FALSE(HasFailure());
  // What the co-processor hands out: the certificate as stored, a signature its key verifies.
  const Result cert = device_.tls().certificate(0, kWait);
  ASSERT_EQ(cert.outcome, Outcome::kOk);
  EXPECT_EQ(cert.data, certificate);
  const Bytes message(32, 0x5A);
  const Result signature = device_.tls().sign(0, message, kWait);
  ASSERT_EQ(signature.outcome, Outcome::kOk);
  EXPECT_LE(signature.data.size(), 72U);
  EXPECT_TRUE(verifies(certificate_point(certificate), message, signature.data));
  // The private key rests wrapped: the stored bytes are no key of the certificate, nor is any
  // run of flash bytes; the public key record is the certificate's.
  const Bytes image = device_.image();
  uint32_t flags = 0;
  const Bytes stored = stored_record(image, 8, 0x10, &flags);
  ASSERT_EQ(stored.size(), 32U);
  EXPECT_EQ(flags & 1, 1U);
  EXPECT_NE(point_of_scalar(stored), certificate_point(certificate));
  EXPECT_EQ(stored_record(image, 10, 0x10, &flags), certificate_point(certificate));
  device_.disconnect();

  // openssl s_client with the provider: key and certificate from the device.
  TestPki::Handshake s_client = pki_.handshake("-key vyxel:slot=0 -cert vyxel:slot=0");
  EXPECT_TRUE(s_client.client_ok) << s_client.client_output;
  EXPECT_NE(s_client.client_output.find("New, TLSv1.3"), std::string::npos)
      << s_client.client_output;
  EXPECT_NE(s_client.server_output.find(kSubjectShown), std::string::npos)
      << s_client.server_output;
  EXPECT_NE(s_client.server_output.find("verify return:1"), std::string::npos);
  // curl, which reads keys from PEM files only: the provider's VYXEL KEY file names the slot.
  const CommandResult pem = run_command("openssl x509 -inform DER -in " + pki_.file("device.der") +
                                        " -out " + pki_.file("device.pem"));
  ASSERT_EQ(pem.status, 0);
  TestPki::Handshake curl = pki_.handshake(
      "--cert " + pki_.file("device.pem") + " --key " + pki_.file("slot0.pem"), true);
  EXPECT_TRUE(curl.client_ok) << curl.client_output;
  EXPECT_NE(curl.server_output.find(kSubjectShown), std::string::npos) << curl.server_output;
  // Both handshakes were signed by the co-processor.
  size_t signs = 0;
  const std::string log = device_.sim().output_now();
  for (size_t at = log.find("Sign done"); at != std::string::npos;
       at = log.find("Sign done", at + 1)) {
    signs++;
  }
  EXPECT_GE(signs, 3U);
}

// Before provisioning the slot holds nothing: the provider says so, and no handshake happens.
TEST_F(TlsIdentity, AnUnprovisionedSlotGivesNoKey) {
  TestPki::Handshake none = pki_.handshake("-key vyxel:slot=0 -cert vyxel:slot=0");
  EXPECT_FALSE(none.client_ok);
  EXPECT_NE(none.client_output.find("certificate of slot 0: refused by the co-processor"),
            std::string::npos)
      << none.client_output;
  EXPECT_EQ(none.server_output.find("CN = vyxel-device"), std::string::npos);
}

TEST_F(TlsIdentity, Channel7AnswersEveryRequestOnceAndInOrder) {
  provision(device_, pki_);
  ASSERT_FALSE(HasFailure());
  tls::TlsCryptoClient& client = device_.tls();
  // Slot 2 does not exist: refused without touching the storage.
  device_.sim().output_now();
  EXPECT_EQ(client.sign(2, Bytes(32, 1), kWait).outcome, Outcome::kRefused);
  // Slot 1 has no certificate: the 12-byte error message, slot 0 in it.
  ASSERT_TRUE(client.send_raw(tls::encode(2, 1, {}), kWait));
  std::optional<tls::Message> error = client.next_message(kWait);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, 0xFFFFFFFFU);
  EXPECT_EQ(error->key_slot, 0);
  EXPECT_TRUE(error->data.empty());
  // Responses from the host are not requests: no answer, and the next request is served.
  ASSERT_TRUE(client.send_raw(tls::encode(1, 0, Bytes(4, 0)), kWait));
  ASSERT_TRUE(client.send_raw(tls::encode(3, 0, {}), kWait));
  EXPECT_FALSE(client.next_message(1500ms).has_value());
  const Result cert = client.certificate(0, kWait);
  EXPECT_EQ(cert.outcome, Outcome::kOk);
  // Malformed frames: a length that disagrees with data_size, data_size above 800: answered with
  // the error message. Shorter than a header: dropped. The service goes on.
  Bytes mismatch = tls::encode(0, 0, Bytes(32, 7));
  mismatch.pop_back();
  Bytes too_long = tls::encode(0, 0, {});
  too_long[4] = 0x21;  // data_size 801 with no data
  too_long[5] = 0x03;
  for (const Bytes& frame : {mismatch, too_long}) {
    ASSERT_TRUE(client.send_raw(frame, kWait));
    std::optional<tls::Message> answer = client.next_message(kWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, 0xFFFFFFFFU);
  }
  ASSERT_TRUE(client.send_raw(Bytes{0, 0, 0}, kWait));
  EXPECT_FALSE(client.next_message(1500ms).has_value());
  EXPECT_EQ(client.sign(0, Bytes(800, 9), kWait).outcome, Outcome::kOk);
  const std::string log = without_colours(device_.sim().output_now());
  EXPECT_NE(log.find("Malformed request: 43 bytes, data_size 32"), std::string::npos) << log;
  EXPECT_NE(log.find("Dropping a frame of 3 bytes"), std::string::npos);
  EXPECT_EQ(log.find("No key for slot 2"), std::string::npos);
}

TEST_F(TlsIdentity, CertificatesOfEightHundredBytesGoWholeAndLongerOnesAreRefused) {
  Bytes fake(800);
  for (size_t i = 0; i < fake.size(); i++) {
    fake[i] = static_cast<uint8_t>(i * 7);
  }
  EXPECT_EQ(device_.run("crypto write 0 12 11 0 800 " + hex(fake)),
            "Key 0:12:11 write SUCCESS\nRET: 0\n");
  tls::TlsCryptoClient& client = device_.tls();
  ASSERT_TRUE(client.send_raw(tls::encode(2, 1, {}), kWait));
  std::optional<tls::Message> answer = client.next_message(kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, 3U);
  EXPECT_EQ(answer->key_slot, 1);
  EXPECT_EQ(answer->data, fake);  // decoded from one 812-byte message
  // A record the response cannot carry is refused, not cut.
  device_.run("crypto wipe 0");
  fake.push_back(1);
  EXPECT_EQ(device_.run("crypto write 0 12 11 0 801 " + hex(fake)),
            "Key 0:12:11 write SUCCESS\nRET: 0\n");
  EXPECT_EQ(client.certificate(1, kWait).outcome, Outcome::kRefused);
}

// ---- Backup ----

uint32_t crc32_of(const uint8_t* data, size_t size, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) {
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1)));
    }
  }
  return ~crc;
}

// A key storage image whose Main partition is full of records: restoring it takes many writes.
Bytes crowded_image() {
  Bytes image(backup::kImageSize, 0xFF);
  size_t p = 0;
  for (uint32_t id = 0; p + 28 + 900 < backup::kUserPartitionOffset; id++) {
    uint32_t header[7] = {0x564E5452, 0xFFFFU | 900U << 16, 15, 0, 0x100 + id, 0xFFFFFFFF, 0};
    Bytes area(996, 0);
    for (size_t i = 0; i < 900; i++) {
      area[i] = static_cast<uint8_t>(id + i);
    }
    header[6] =
        crc32_of(area.data(), area.size(), crc32_of(reinterpret_cast<uint8_t*>(header), 24));
    memcpy(&image[p], header, sizeof(header));
    memcpy(&image[p + 28], area.data(), 900);
    p += 28 + 900;
  }
  return image;
}

TEST_F(TlsIdentity, BackupSurvivesAWipeAndTheHandshakeStillWorks) {
  provision(device_, pki_);
  EXPECT_EQ(device_.run("crypto gen 0 2 5 1"),
            "Generated private key successfully\nKey 0:2:5 write SUCCESS\nRET: 0\n");
  EXPECT_EQ(device_.run("crypto write 1 14 4 0 4 78563412"), "Key 1:14:4 write SUCCESS\nRET: 0\n");
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> reads = {"crypto list 0",
                                          "crypto list 1",
                                          "crypto read 0 8 10",
                                          "crypto read 0 12 10",
                                          "crypto read 0 2 5",
                                          "crypto read 1 14 4"};
  std::vector<std::string> before;
  for (const std::string& line : reads) {
    before.push_back(device_.run(line));
  }
  const Bytes image_before = device_.image();
  device_.disconnect();

  const std::string file = pki_.file("storage.bin");
  const CommandResult saved =
      run_host("--sim " + device_.dir() + " backup save " + file, 60s, true);
  ASSERT_EQ(saved.status, 0) << saved.output;
  EXPECT_EQ(read_file(file), image_before);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  EXPECT_EQ(device_.run("crypto wipe 0"), "Wipe NWP flash partition_main\nRET: 0\n");
  EXPECT_EQ(device_.run("crypto wipe 1"), "Wipe NWP flash partition_user\nRET: 0\n");
  EXPECT_EQ(device_.run("crypto list 0"), "\t<part>\t<type>\t<id>\nRET: 0\n");
  device_.disconnect();

  const CommandResult restored =
      run_host("--sim " + device_.dir() + " backup restore " + file, 60s, true);
  ASSERT_EQ(restored.status, 0) << restored.output;
  for (size_t i = 0; i < reads.size(); i++) {
    EXPECT_EQ(device_.run(reads[i]), before[i]) << reads[i];
  }
  EXPECT_EQ(device_.image(), image_before);
  device_.disconnect();
  TestPki::Handshake again = pki_.handshake("-key vyxel:slot=0 -cert vyxel:slot=0");
  EXPECT_TRUE(again.client_ok) << again.client_output;
  EXPECT_NE(again.server_output.find(kSubjectShown), std::string::npos);
}

TEST_F(TlsIdentity, ARestoreThatCannotCompleteLeavesTheStorageAsItWas) {
  provision(device_, pki_);
  ASSERT_FALSE(HasFailure());
  const Bytes image_before = device_.image();
  device_.disconnect();
  // Images of the wrong size, or whose records do not parse, are refused before anything changes.
  Bytes crowded = crowded_image();
  write_file(pki_.file("short.bin"), Bytes(crowded.begin(), crowded.begin() + 10240));
  Bytes garbage(backup::kImageSize, 0x42);
  write_file(pki_.file("garbage.bin"), garbage);
  for (const char* name : {"short.bin", "garbage.bin"}) {
    SCOPED_TRACE(name);
    const CommandResult refused =
        run_host("--sim " + device_.dir() + " backup restore " + pki_.file(name), 60s, true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("is not a key storage image"), std::string::npos)
        << refused.output;
  }
  // A restore stopped half-way (Ctrl-C, here SIGTERM) puts the previous content back. The
  // simulator is paused at the first write so that the stop lands before the last one.
  write_file(pki_.file("crowded.bin"), crowded);
  device_.sim().output_now();
  HostProcess restore({"--sim", device_.dir(), "backup", "restore", pki_.file("crowded.bin")},
                      {ChildOptions::Stderr::kMerge});
  ASSERT_FALSE(device_.sim().wait_for_line("Set command received", kWait).empty());
  device_.sim().signal(SIGSTOP);
  restore.signal(SIGTERM);
  device_.sim().signal(SIGCONT);
  EXPECT_EQ(restore.wait_exit(60s), 1);
  EXPECT_NE(restore.output_now().find("interrupted"), std::string::npos) << restore.output_now();
  EXPECT_NE(restore.output_now().find("the previous content is back"), std::string::npos);
  EXPECT_EQ(device_.image(), image_before);
  // Restored in full, the crowded image reads back record by record.
  device_.disconnect();
  const CommandResult full =
      run_host("--sim " + device_.dir() + " backup restore " + pki_.file("crowded.bin"), 60s, true);
  ASSERT_EQ(full.status, 0) << full.output;
  EXPECT_NE(device_.run("crypto read 0 15 100").find("Key 0:15:100 read SUCCESS"),
            std::string::npos);
}

TEST_F(TlsIdentity, Channel6CommandsAndMalformedFrames) {
  backup::BackupClient& client = device_.backup();
  // Read: one Ask, then 40 packets of 512 bytes: the whole area.
  EXPECT_EQ(device_.run("crypto write 0 12 10 0 3 AABBCC"), "Key 0:12:10 write SUCCESS\nRET: 0\n");
  ASSERT_TRUE(client.send_raw(backup::encode(0, 0, {}), kWait));
  std::vector<backup::Event> events;
  while (std::optional<backup::Event> event = client.next_event(3s)) {
    events.push_back(*event);
  }
  ASSERT_EQ(events.size(), 41U);
  EXPECT_EQ(events[0].cmd, 5U);
  Bytes area;
  for (size_t i = 1; i < events.size(); i++) {
    EXPECT_EQ(events[i].cmd, 0U);
    EXPECT_EQ(events[i].data_size, 512U);
    area.insert(area.end(), events[i].data.begin(), events[i].data.end());
  }
  EXPECT_EQ(area, read_file(device_.state().file("nwp_flash.img")));
  // A write of 100 bytes at 0x4000 changes exactly those bytes.
  const Bytes before = area;
  const Bytes data(100, 0x3C);
  EXPECT_EQ(client.write(0x4000, data, kWait), backup::Status::kOk);
  Bytes after = device_.image();
  Bytes expected = before;
  std::copy(data.begin(), data.end(), expected.begin() + 0x4000);
  EXPECT_EQ(after, expected);
  // Command 7 is unknown: an Error event; the next command is served.
  std::optional<backup::Event> error = client.command(7, 0, {}, kWait);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->cmd, 0xFFFFFFFFU);
  EXPECT_EQ(client.command(2, 0, {}, kWait)->cmd, 5U);
  // Two commands back to back: each answered, in order.
  ASSERT_TRUE(client.send_raw(backup::encode(2, 0, {}), kWait));
  ASSERT_TRUE(client.send_raw(backup::encode(7, 0, {}), kWait));
  EXPECT_EQ(client.next_event(kWait)->cmd, 5U);
  EXPECT_EQ(client.next_event(kWait)->cmd, 0xFFFFFFFFU);
  // Writes the area cannot take, or whose data the frame does not carry: Nack, nothing written.
  Bytes oversized = backup::encode(1, 0x100, Bytes(512, 0));
  oversized[8] = 0x01;  // data_size 513
  oversized[9] = 0x02;
  Bytes short_frame = backup::encode(1, 0x100, Bytes(64, 0));
  short_frame.resize(12 + 32);
  for (const Bytes& frame : {backup::encode(1, 0x4FF0, Bytes(32, 0)), oversized, short_frame}) {
    ASSERT_TRUE(client.send_raw(frame, kWait));
    std::optional<backup::Event> answer = client.next_event(kWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->cmd, 6U);
  }
  // A frame shorter than the head is dropped; the service goes on.
  ASSERT_TRUE(client.send_raw(Bytes(8, 0), kWait));
  EXPECT_FALSE(client.next_event(1500ms).has_value());
  EXPECT_EQ(device_.image(), after);
}

}  // namespace
