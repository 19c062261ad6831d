// Certificates: a root made and signed here converts to DER and back, verifies, and every
// truncation or corruption of either form is refused without reading out of bounds.
#include <gtest/gtest.h>

#include "matter/asn1/ASN1.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/testing/matter_test_util.h"
#include "matter/tlv/TLV.h"

namespace {

using namespace chip;
using namespace chip::Credentials;
using namespace chip::TLV;

// A self-signed root: RCAC id 0xCACACACA00000001, fabric 0xFAB000000000001D, valid from
// 2023-10-10 until no expiry, with `signature` as its signature.
std::vector<uint8_t> MakeRoot(const Crypto::P256PublicKey& key, const uint8_t* signature) {
  // Sized for the largest TLV certificate so the writer has room; it is trimmed to the written
  // length at the end.
  std::vector<uint8_t> buf(kMaxCHIPCertLength);
  TLVWriter w;
  w.Init(buf.data(), buf.size());
  TLVType outer, list;
  const uint8_t serial[] = {0x01, 0x02, 0x03};
  // Twenty bytes, mostly zero. The same value fills both key-identifier extensions below, since
  // the issuer key and the subject key are the same.
  const uint8_t key_id[20] = {0x11, 0x22};
  EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
  w.PutBytes(ContextTag(1), serial, sizeof(serial));
  w.Put(ContextTag(2), uint8_t{1});
  // The same distinguished-name list is written under tags 3 and 6, so issuer and subject match as
  // a self-signed root needs. The two validity values go between them on the second pass.
  for (uint8_t dn_tag : {3, 6}) {
    if (dn_tag == 6) {
      w.Put(ContextTag(4), uint32_t{750270532});
      w.Put(ContextTag(5), uint32_t{0});
    }
    w.StartContainer(ContextTag(dn_tag), kTLVType_List, list);
    w.Put(ContextTag(kTag_MatterRCACId), uint64_t{0xCACACACA00000001});
    w.Put(ContextTag(kTag_MatterFabricId), uint64_t{0xFAB000000000001D});
    w.PutString(ContextTag(kTag_CommonName | kTag_PrintableStringFlag), "vyxel test root");
    w.EndContainer(outer == kTLVType_Structure ? kTLVType_Structure : outer);
  }
  w.Put(ContextTag(7), uint8_t{1});
  w.Put(ContextTag(8), uint8_t{1});
  // 65 bytes: an uncompressed P-256 point, which is a 0x04 prefix followed by the two 32-byte
  // coordinates.
  w.PutBytes(ContextTag(9), key.ConstBytes(), 65);
  TLVType extensions, bc;
  w.StartContainer(ContextTag(10), kTLVType_List, extensions);
  w.StartContainer(ContextTag(1), kTLVType_Structure, bc);
  w.PutBoolean(ContextTag(1), true);
  w.Put(ContextTag(2), uint8_t{1});
  w.EndContainer(kTLVType_List);
  w.Put(ContextTag(2), uint16_t{0x0060});  // keyCertSign | CRLSign
  w.PutBytes(ContextTag(4), key_id, sizeof(key_id));
  w.PutBytes(ContextTag(5), key_id, sizeof(key_id));
  w.EndContainer(kTLVType_Structure);
  // 64 bytes: the raw r and s of a P-256 ECDSA signature, 32 bytes each.
  w.PutBytes(ContextTag(11), signature, 64);
  EXPECT_EQ(w.EndContainer(kTLVType_NotSpecified), CHIP_NO_ERROR);
  EXPECT_EQ(w.Finalize(), CHIP_NO_ERROR);
  // Trimmed to the bytes written, so the truncation loops and comparisons below see the exact
  // encoding length.
  buf.resize(w.GetLengthWritten());
  return buf;
}

TEST(ChipCert, OurOwnRootRoundTripsVerifiesAndRefusesEveryTruncation) {
  qoro_test_run([] {
    Crypto::P256Keypair key;
    ASSERT_EQ(key.Initialize(Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    // Sign the DER to-be-signed part of the unsigned certificate, then put the signature in.
    uint8_t zeros[64] = {};
    // The zero signature is only a placeholder. The to-be-signed part of the DER doesn't contain
    // it, so that part is identical once the real signature replaces it.
    auto unsigned_tlv = MakeRoot(key.Pubkey(), zeros);
    std::vector<uint8_t> der(kMaxDERCertLength);
    MutableByteSpan der_span(der.data(), der.size());
    ASSERT_EQ(
        ConvertChipCertToX509Cert(ByteSpan(unsigned_tlv.data(), unsigned_tlv.size()), der_span),
        CHIP_NO_ERROR);
    ByteSpan in = der_span;
    ASN1::ASN1Element cert, tbs;
    // This unwraps the outer Certificate SEQUENCE and then reads its first element. tbs.encoded
    // spans that element's tag, length and contents, which are the bytes X.509 signs.
    ASSERT_EQ(ASN1::ReadElement(in, ASN1::kASN1Tag_Sequence, cert), CHIP_NO_ERROR);
    ByteSpan body = cert.value;
    ASSERT_EQ(ASN1::ReadElement(body, ASN1::kASN1Tag_Sequence, tbs), CHIP_NO_ERROR);
    Crypto::P256ECDSASignature signature;
    ASSERT_EQ(key.ECDSA_sign_msg(tbs.encoded.data(), tbs.encoded.size(), signature), CHIP_NO_ERROR);
    // Rebuilt with the real signature and nothing else changed, so the signature covers these same
    // to-be-signed bytes.
    const auto tlv = MakeRoot(key.Pubkey(), signature.ConstBytes());

    ChipCertificateData data;
    ASSERT_EQ(DecodeChipCert(ByteSpan(tlv.data(), tlv.size()), data), CHIP_NO_ERROR);
    // A self-signed root is its own issuer, so it is verified against its own key.
    EXPECT_EQ(VerifyCertSignature(data, data), CHIP_NO_ERROR);
    EXPECT_TRUE(data.mIsCA);
    EXPECT_EQ(data.mKeyUsageFlags, 0x0060);
    uint64_t fabric = 0;
    EXPECT_EQ(data.mSubjectDN.GetMatterId(kTag_MatterFabricId, fabric), CHIP_NO_ERROR);
    EXPECT_EQ(fabric, 0xFAB000000000001Du);
    NodeId node;
    // The root's DN has an RCAC id but no node id, so reading it as an operational certificate
    // fails.
    EXPECT_EQ(ExtractNodeIdFabricIdFromOpCert(data, &node, nullptr), CHIP_ERROR_WRONG_CERT_DN);

    // The earlier conversion shrank der_span to the certificate's length, so it is reset to the
    // whole buffer before reuse.
    der_span = MutableByteSpan(der.data(), der.size());
    ASSERT_EQ(ConvertChipCertToX509Cert(ByteSpan(tlv.data(), tlv.size()), der_span), CHIP_NO_ERROR);
    std::vector<uint8_t> back(kMaxCHIPCertLength);
    MutableByteSpan back_span(back.data(), back.size());
    ASSERT_EQ(ConvertX509CertToChipCert(der_span, back_span), CHIP_NO_ERROR);
    // The round trip must reproduce the TLV byte for byte.
    EXPECT_TRUE(back_span.data_equal(ByteSpan(tlv.data(), tlv.size())));

    // Every truncation of either form is refused (each in a buffer of exactly its length).
    for (size_t len = 0; len < tlv.size(); len++) {
      // len starts at 0, so empty input is covered too.
      std::vector<uint8_t> cut(tlv.begin(), tlv.begin() + len);
      MutableByteSpan out(der.data(), der.size());
      EXPECT_NE(ConvertChipCertToX509Cert(ByteSpan(cut.data(), cut.size()), out), CHIP_NO_ERROR)
          << len;
    }
    const std::vector<uint8_t> good_der(der_span.data(), der_span.data() + der_span.size());
    for (size_t len = 0; len < good_der.size(); len++) {
      std::vector<uint8_t> cut(good_der.begin(), good_der.begin() + len);
      MutableByteSpan out(back.data(), back.size());
      EXPECT_NE(ConvertX509CertToChipCert(ByteSpan(cut.data(), cut.size()), out), CHIP_NO_ERROR)
          << len;
    }
    // A flipped bit either makes the DER unconvertible or yields a certificate whose signature
    // no longer verifies; it never converts into the original.
    for (size_t i = 0; i < good_der.size(); i++) {
      std::vector<uint8_t> flipped = good_der;
      flipped[i] ^= 0x01;
      MutableByteSpan out(back.data(), back.size());
      // Only a flip that still converts reaches the signature check; a refused conversion already
      // satisfies the test.
      if (ConvertX509CertToChipCert(ByteSpan(flipped.data(), flipped.size()), out).IsSuccess()) {
        ChipCertificateData flipped_data;
        ASSERT_EQ(DecodeChipCert(out, flipped_data), CHIP_NO_ERROR);
        // Verified against the original root's key, so a bit flipped inside the public key cannot
        // vouch for itself.
        EXPECT_NE(VerifyCertSignature(flipped_data, data), CHIP_NO_ERROR) << i;
      }
    }
    // Too small an output buffer.
    MutableByteSpan small(der.data(), good_der.size() - 1);
    EXPECT_EQ(ConvertChipCertToX509Cert(ByteSpan(tlv.data(), tlv.size()), small),
              CHIP_ERROR_BUFFER_TOO_SMALL);
  });
}

TEST(ChipCert, EpochTimesConvertBothWays) {
  struct Case {
    uint32_t epoch;
    uint16_t year;
    uint8_t month, day, hour, minute, second;
  };
  // 0 is the epoch start. 5097600 is 59 days of 86400 seconds (31 + 28), so it falls on the leap
  // day. UINT32_MAX checks the top of the range.
  const Case cases[] = {{0, 2000, 1, 1, 0, 0, 0},
                        {750270532, 2023, 10, 10, 16, 28, 52},
                        {5097600, 2000, 2, 29, 0, 0, 0},
                        {UINT32_MAX, 2136, 2, 7, 6, 28, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    ASN1UniversalTime t;
    ASSERT_EQ(ChipEpochToASN1Time(c.epoch, t), CHIP_NO_ERROR);
    EXPECT_EQ(t.Year, c.year);
    EXPECT_EQ(t.Month, c.month);
    EXPECT_EQ(t.Day, c.day);
    EXPECT_EQ(t.Hour, c.hour);
    EXPECT_EQ(t.Minute, c.minute);
    EXPECT_EQ(t.Second, c.second);
    uint32_t back;
    // Converting back must give the same epoch value, so the two directions agree.
    ASSERT_EQ(ASN1ToChipEpochTime(t, back), CHIP_NO_ERROR);
    EXPECT_EQ(back, c.epoch);
  }
  // One second before the epoch start has no epoch value, so it is refused.
  ASN1UniversalTime before{1999, 12, 31, 23, 59, 59};
  uint32_t epoch;
  EXPECT_EQ(ASN1ToChipEpochTime(before, epoch), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  // 2023 is not a leap year, so a 29th of February is refused.
  ASN1UniversalTime not_leap{2023, 2, 29, 0, 0, 0};
  EXPECT_EQ(ASN1ToChipEpochTime(not_leap, epoch), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
}

}  // namespace
