// Message headers: reference encodings, and the decoders' refusals of malformed input.
#include <gtest/gtest.h>

#include "matter/testing/matter_test_util.h"
#include "matter/transport/CryptoContext.h"
#include "matter/transport/MessageHeader.h"

namespace {

using namespace chip;
using matter_test::Hex;
using matter_test::ToHex;

// Every optional field is present, so the header is 18 bytes. Flags 0x06 mean a source node id
// plus a 2-byte group destination. Session id 0x1234 is written as 3412. Security flags 0x81 are
// the privacy flag plus group session type 1. Then come the counter 04030201, the 8-byte source
// node and the group id cdab.
TEST(PacketHeader, EncodesAndDecodesEveryOptionalField) {
  PacketHeader header;
  header.SetSessionId(0x1234).SetMessageCounter(0x01020304).SetSourceNodeId(0x1122334455667788);
  header.SetDestinationGroupId(0xABCD).SetSessionType(Header::SessionType::kGroupSession);
  header.SetFlags(Header::SecFlagValues::kPrivacyFlag);
  uint8_t buf[32];
  uint16_t len = 0;
  ASSERT_EQ(header.Encode(buf, sizeof(buf), &len), CHIP_NO_ERROR);
  EXPECT_EQ(ToHex(buf, len), "06341281040302018877665544332211cdab");
  // One byte short: 17 is less than the 18 bytes needed, so Encode refuses rather than writing a
  // partial header.
  EXPECT_EQ(header.Encode(buf, len - 1, &len), CHIP_ERROR_BUFFER_TOO_SMALL);
  PacketHeader decoded;
  uint16_t decoded_len = 0;
  ASSERT_EQ(decoded.Decode(buf, 18, &decoded_len), CHIP_NO_ERROR);
  EXPECT_EQ(decoded_len, 18);
  EXPECT_EQ(decoded.GetSourceNodeId().Value(), 0x1122334455667788u);
  EXPECT_EQ(decoded.GetDestinationGroupId().Value(), 0xABCD);
  EXPECT_TRUE(decoded.IsGroupSession());
  EXPECT_TRUE(decoded.HasPrivacyFlag());

  // The vendor-qualified protocol 0xFFF1/0x0042 makes the encoder add the vendor id. The ack
  // counter adds four more bytes, giving 12 in all.
  PayloadHeader payload;
  payload.SetMessageType(Protocols::Id(0xFFF1, 0x0042), 0x07)
      .SetExchangeID(0x9988)
      .SetInitiator(true);
  payload.SetNeedsAck(true).SetAckMessageCounter(0xCAFEBABE);
  ASSERT_EQ(payload.Encode(buf, sizeof(buf), &len), CHIP_NO_ERROR);
  // Byte 0x17 combines the set bits 0x10, 0x04, 0x02 and 0x01, for vendor id, needs-ack, ack
  // counter and initiator. Then come type 07, exchange 8899, vendor f1ff, protocol 4200 and
  // counter bebafeca, all little-endian.
  EXPECT_EQ(ToHex(buf, len), "17078899f1ff4200bebafeca");
  PayloadHeader payload_decoded;
  ASSERT_EQ(payload_decoded.Decode(buf, len, &decoded_len), CHIP_NO_ERROR);
  EXPECT_TRUE(payload_decoded.GetProtocolID() == Protocols::Id(0xFFF1, 0x0042));
  EXPECT_EQ(payload_decoded.GetAckMessageCounter().Value(), 0xCAFEBABEu);
  EXPECT_TRUE(payload_decoded.IsInitiator() && payload_decoded.NeedsAck());
}

TEST(PacketHeader, DecodersRefuseMalformedHeaders) {
  struct Case {
    const char* hex;
    CHIP_ERROR expected;
  };
  // Each case begins with flags, session id, security flags and counter, 8 bytes in all. Version 1
  // in the high nibble, DSIZ 3, session type 2, a flagged 8-byte source with only 4 bytes, and an
  // extension length past the end are all refused. The last case is 2 bytes, shorter than the
  // fixed part.
  const Case cases[] = {
      {"00 0000 00 01000000", CHIP_NO_ERROR},
      {"10 0000 00 01000000", CHIP_ERROR_VERSION_MISMATCH},
      {"03 0000 00 01000000", CHIP_ERROR_INVALID_ARGUMENT},  // reserved DSIZ
      {"00 0000 02 01000000", CHIP_ERROR_INVALID_ARGUMENT},  // reserved session type
      {"04 0000 00 01000000 11223344", CHIP_ERROR_INVALID_MESSAGE_LENGTH},
      {"00 0000 20 01000000 0500 aabb", CHIP_ERROR_INVALID_MESSAGE_LENGTH},  // extensions past end
      {"00 0000 20 01000000 0200 aabb", CHIP_NO_ERROR},
      {"00 00", CHIP_ERROR_INVALID_MESSAGE_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = Hex(c.hex);
    PacketHeader header;
    uint16_t len = 0;
    EXPECT_EQ(header.Decode(bytes.data(), bytes.size(), &len), c.expected);
  }
  // Flags 0x1f call for a vendor id, an ack counter and a secured extension, which make a 16-byte
  // header. Every strict prefix, 0 to 15 bytes, must fail as a length error and never read past
  // the cut.
  const auto full = Hex("1f 01 0002 0304 0405 01020304 0200 aabb");  // vendor id, ack, secured ext
  for (size_t cut = 0; cut < full.size(); cut++) {
    PayloadHeader payload;
    uint16_t len = 0;
    EXPECT_EQ(payload.Decode(full.data(), cut, &len), CHIP_ERROR_INVALID_MESSAGE_LENGTH) << cut;
  }
}

// Both contexts take the same secret with opposite roles. Each one encrypts with the key that the
// other decrypts with, and both derive the same attestation challenge.
TEST(CryptoContext, DerivesSessionKeysAndRefusesForgedMessages) {
  qoro_test_run([] {
    const auto secret = Hex("009e604a6e419cd6a010ed980eea3d8a");
    CryptoContext initiator;
    CryptoContext responder;
    ASSERT_EQ(initiator.InitFromSecret(ByteSpan(secret.data(), secret.size()),
                                       ByteSpan(),
                                       CryptoContext::SessionInfoType::kSessionEstablishment,
                                       CryptoContext::SessionRole::kInitiator),
              CHIP_NO_ERROR);
    ASSERT_EQ(responder.InitFromSecret(ByteSpan(secret.data(), secret.size()),
                                       ByteSpan(),
                                       CryptoContext::SessionInfoType::kSessionEstablishment,
                                       CryptoContext::SessionRole::kResponder),
              CHIP_NO_ERROR);
    EXPECT_TRUE(
        initiator.GetAttestationChallenge().data_equal(responder.GetAttestationChallenge()));
    PacketHeader header;
    header.SetSessionId(7).SetMessageCounter(42).SetDestinationNodeId(0xABCDEF);
    header.SetFlags(Header::SecFlagValues::kPrivacyFlag);
    PayloadHeader payload_header;
    payload_header.SetMessageType(Protocols::SecureChannel::Id, 0x20).SetExchangeID(1);
    const auto payload = Hex("1518");
    std::vector<uint8_t> out(64);
    MutableByteSpan span(out.data(), out.size());
    ASSERT_EQ(initiator.EncryptMessage(
                  header, payload_header, ByteSpan(payload.data(), payload.size()), 0x55, span),
              CHIP_NO_ERROR);
    // Hex characters 8 to 15 are bytes 4 to 7, the message counter. In the clear, counter 42 would
    // read 2a000000.
    out.resize(span.size());
    // The obfuscated counter and destination are not in the clear.
    EXPECT_NE(ToHex(out).substr(8, 8), "2a000000");
    // Every truncation of a valid message must fail, from 0 bytes up to one byte short, including
    // cuts inside the header and the tag.
    for (size_t cut = 0; cut < out.size(); cut++) {
      std::vector<uint8_t> copy(out.begin(), out.begin() + cut);
      PacketHeader h;
      PayloadHeader p;
      ByteSpan body;
      EXPECT_NE(
          responder.DecryptMessage(MutableByteSpan(copy.data(), copy.size()), 0x55, h, p, body),
          CHIP_NO_ERROR)
          << cut;
    }
    std::vector<uint8_t> copy = out;
    PacketHeader h;
    PayloadHeader p;
    ByteSpan body;
    EXPECT_NE(initiator.DecryptMessage(MutableByteSpan(copy.data(), copy.size()), 0x55, h, p, body),
              CHIP_NO_ERROR);  // our own direction's key does not decrypt
    copy = out;
    EXPECT_NE(responder.DecryptMessage(MutableByteSpan(copy.data(), copy.size()), 0x56, h, p, body),
              CHIP_NO_ERROR);  // wrong sender in the nonce
    copy = out;
    // Only the right direction with sender 0x55 in the nonce succeeds. It recovers counter 42,
    // destination 0xABCDEF, message type 0x20 and the payload 1518.
    ASSERT_EQ(responder.DecryptMessage(MutableByteSpan(copy.data(), copy.size()), 0x55, h, p, body),
              CHIP_NO_ERROR);
    EXPECT_EQ(h.GetMessageCounter(), 42u);
    EXPECT_EQ(h.GetDestinationNodeId().Value(), 0xABCDEFu);
    EXPECT_EQ(p.GetMessageType(), 0x20);
    EXPECT_EQ(ToHex(body.data(), body.size()), "1518");
  });
}

}  // namespace
