// Onboarding codes: the published example setup, both generators and parsers at the limits, and
// refusal of malformed text.
#include <gtest/gtest.h>

#include <string>

#include "matter/setup_payload/SetupPayload.h"

namespace {

using namespace chip;

// Builds a payload with a 12-bit long discriminator and rendezvous information present, leaving
// version at 0. With a valid passcode and known flags, the result meets isValidQRCodePayload.
SetupPayload MakePayload(uint16_t vid,
                         uint16_t pid,
                         uint16_t discriminator,
                         uint32_t pin,
                         CommissioningFlow flow,
                         RendezvousInformationFlags flags) {
  SetupPayload payload;
  payload.vendorID = vid;
  payload.productID = pid;
  payload.discriminator.SetLongValue(discriminator);
  payload.setUpPINCode = pin;
  payload.commissioningFlow = flow;
  payload.rendezvousInformation.SetValue(flags);
  return payload;
}

// Runs the QR generator into a 64-byte buffer and checks its error against `expected`. It returns
// the text, whose length is set by the generator shrinking `out`, only on success, and ""
// otherwise, so refusal checks can ignore the result.
std::string QrCode(const SetupPayload& payload, CHIP_ERROR expected = CHIP_NO_ERROR) {
  char buf[64];
  MutableCharSpan out(buf);
  EXPECT_EQ(QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(out), expected);
  return expected.IsSuccess() ? std::string(out.data(), out.size()) : "";
}

// Same as QrCode for the manual code; 32 bytes hold either form plus its terminator.
std::string ManualCode(const SetupPayload& payload, CHIP_ERROR expected = CHIP_NO_ERROR) {
  char buf[32];
  MutableCharSpan out(buf);
  EXPECT_EQ(ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(out), expected);
  return expected.IsSuccess() ? std::string(out.data(), out.size()) : "";
}

TEST(SetupPayload, TheWellKnownTestSetupGivesItsPublishedCodes) {
  const SetupPayload payload =
      MakePayload(0xFFF1,
                  0x8001,
                  3840,
                  20202021,
                  CommissioningFlow::kStandard,
                  RendezvousInformationFlags(RendezvousInformationFlag::kOnNetwork));
  // 22 characters in all: "MT:" plus the 19 Base38 characters of the 11-byte record. The standard
  // flow gives the 11-digit manual form.
  EXPECT_EQ(QrCode(payload), "MT:-24J0AFN00KA0648G00");
  EXPECT_EQ(ManualCode(payload), "34970112332");
}

TEST(SetupPayload, CodesRoundTripAtTheLimits) {
  struct Case {
    uint16_t vid, pid, discriminator;
    uint32_t pin;
    CommissioningFlow flow;
    uint8_t flags;
  };
  // Discriminators 0, 0xFFF, 0x800 and 0x0FF and passcodes 1 and 99999998 sit at the edges;
  // 12345679 and 87654320 sit next to excluded passcodes. Flags 0x0F set all four known bits, and
  // the two non-standard flows force the 21-digit code.
  const Case cases[] = {
      {0xFFF1, 0x8001, 0, 1, CommissioningFlow::kStandard, 0x04},
      {0xFFF1, 0x8001, 0xFFF, 99999998, CommissioningFlow::kStandard, 0x04},
      {0, 0, 0x800, 12345679, CommissioningFlow::kUserActionRequired, 0x07},
      {0xFFFF, 0xFFFF, 0x0FF, 87654320, CommissioningFlow::kCustom, 0x0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    const SetupPayload payload = MakePayload(
        c.vid, c.pid, c.discriminator, c.pin, c.flow, RendezvousInformationFlags(c.flags));
    SetupPayload parsed;
    const std::string qr = QrCode(payload);
    ASSERT_EQ(QRCodeSetupPayloadParser(qr.c_str()).populatePayload(parsed), CHIP_NO_ERROR);
    // Full equality holds only for the QR form, which carries the long discriminator and the
    // flags.
    EXPECT_TRUE(parsed == payload);

    const std::string manual = ManualCode(payload);
    const bool long_code = c.flow != CommissioningFlow::kStandard;
    EXPECT_EQ(manual.size(), long_code ? 21u : 11u);
    SetupPayload from_manual;
    ASSERT_EQ(ManualSetupPayloadParser(manual.c_str()).populatePayload(from_manual), CHIP_NO_ERROR);
    EXPECT_EQ(from_manual.setUpPINCode, c.pin);
    EXPECT_TRUE(from_manual.discriminator.IsShortDiscriminator());
    // Only the upper 4 bits survive, e.g. 0x800 gives 8 and 0x0FF gives 0.
    EXPECT_EQ(from_manual.discriminator.GetShortValue(), c.discriminator >> 8);
    EXPECT_FALSE(from_manual.rendezvousInformation.HasValue());
    // Vendor and product id are written only in the long code, so only then can they round-trip.
    if (long_code) {
      EXPECT_EQ(from_manual.vendorID, c.vid);
      EXPECT_EQ(from_manual.productID, c.pid);
    }
  }
}

TEST(SetupPayload, GeneratorsRefuseInvalidSetups) {
  const RendezvousInformationFlags on_network(RendezvousInformationFlag::kOnNetwork);
  // 0 is the undefined value, then the all-same-digit and the two sequence passcodes, and
  // 100000000 lies above kSetupPINCodeMaximumValue.
  const uint32_t bad_pins[] = {0,
                               11111111,
                               22222222,
                               33333333,
                               44444444,
                               55555555,
                               66666666,
                               77777777,
                               88888888,
                               99999999,
                               12345678,
                               87654321,
                               100000000};
  for (uint32_t pin : bad_pins) {
    SCOPED_TRACE(pin);
    const SetupPayload payload =
        MakePayload(0xFFF1, 0x8000, 3840, pin, CommissioningFlow::kStandard, on_network);
    QrCode(payload, CHIP_ERROR_INVALID_ARGUMENT);
    ManualCode(payload, CHIP_ERROR_INVALID_ARGUMENT);
  }
  // 0x1000 needs 13 bits, one more than kMaxDiscriminatorValue allows.
  QrCode(MakePayload(0xFFF1, 0x8000, 0x1000, 20202021, CommissioningFlow::kStandard, on_network),
         CHIP_ERROR_INVALID_ARGUMENT);
  // 0x10 lies above kWiFiPAF, the highest defined flag, so it is a reserved bit.
  QrCode(MakePayload(0xFFF1,
                     0x8000,
                     3840,
                     20202021,
                     CommissioningFlow::kStandard,
                     RendezvousInformationFlags(uint8_t{0x10})),
         CHIP_ERROR_INVALID_ARGUMENT);
  SetupPayload no_flags = MakePayload(1, 1, 1, 20202021, CommissioningFlow::kStandard, on_network);
  // A QR payload needs rendezvous information present, even when every other field is valid.
  no_flags.rendezvousInformation.ClearValue();
  QrCode(no_flags, CHIP_ERROR_INVALID_ARGUMENT);
  // 22 bytes fit the 22-character text but not its terminator, so the generator refuses.
  char tiny[22];
  MutableCharSpan out(tiny);
  EXPECT_EQ(QRCodeSetupPayloadGenerator(
                MakePayload(1, 1, 1, 20202021, CommissioningFlow::kStandard, on_network))
                .payloadBase38Representation(out),
            CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST(SetupPayload, ParsersRefuseMalformedText) {
  struct Case {
    const char* text;
    CHIP_ERROR expected;
  };
  // The cases are: one Base38 character short; a wrong prefix; 'a', which is outside the
  // upper-case alphabet; a chunk too large for its 3 bytes; a single trailing character, which
  // cannot form a chunk (one byte takes two); and a well-formed record whose passcode is 0.
  const Case qr_cases[] = {
      {"", CHIP_ERROR_INVALID_STRING_LENGTH},
      {"MT:-24J0AFN00KA0648G0", CHIP_ERROR_INVALID_STRING_LENGTH},
      {"XX:-24J0AFN00KA0648G00", CHIP_ERROR_INVALID_ARGUMENT},
      {"MT:-24J0AFN00KA0648G0a", CHIP_ERROR_INVALID_INTEGER_VALUE},
      {"MT:.....AFN00KA0648G00", CHIP_ERROR_INVALID_ARGUMENT},        // chunk above 24 bits
      {"MT:-24J0AFN00KA0648G00A", CHIP_ERROR_INVALID_STRING_LENGTH},  // lone Base38 digit after
      {"MT:0000000000000000000", CHIP_ERROR_INVALID_ARGUMENT},        // passcode 0
  };
  for (const Case& c : qr_cases) {
    SCOPED_TRACE(c.text);
    SetupPayload payload;
    EXPECT_EQ(QRCodeSetupPayloadParser(c.text).populatePayload(payload), c.expected);
  }
  // The cases are: ten digits; the example code with its check digit changed; the example with
  // hyphens; a letter; a valid 21-digit code; that code with its check digit changed; and twelve
  // digits, which is neither length.
  const Case manual_cases[] = {
      {"3497011233", CHIP_ERROR_INVALID_STRING_LENGTH},
      {"34970112331", CHIP_ERROR_INTEGRITY_CHECK_FAILED},
      {"3497-011-2332", CHIP_NO_ERROR},
      {"3497a112332", CHIP_ERROR_INVALID_INTEGER_VALUE},
      {"749701123365521327694", CHIP_NO_ERROR},
      {"749701123365521327695", CHIP_ERROR_INTEGRITY_CHECK_FAILED},
      {"349701123329", CHIP_ERROR_INVALID_STRING_LENGTH},
  };
  for (const Case& c : manual_cases) {
    SCOPED_TRACE(c.text);
    SetupPayload payload;
    EXPECT_EQ(ManualSetupPayloadParser(c.text).populatePayload(payload), c.expected);
  }
}

// `contents` has no rendezvous information, so the helpers must insert `flags` for the QR payload
// to be generated at all.
TEST(SetupPayload, HelpersUseTheGivenRendezvousFlags) {
  PayloadContents contents;
  contents.vendorID = 0xFFF1;
  contents.productID = 0x8000;
  contents.discriminator.SetLongValue(3840);
  contents.setUpPINCode = 20202021;
  char qr[64];
  MutableCharSpan qr_span(qr);
  ASSERT_EQ(
      GetQRCode(
          qr_span, contents, RendezvousInformationFlags(RendezvousInformationFlag::kOnNetwork)),
      CHIP_NO_ERROR);
  SetupPayload parsed;
  // The generator shrank qr_span to the text, so the parser sees exactly the written characters.
  ASSERT_EQ(QRCodeSetupPayloadParser(qr_span).populatePayload(parsed), CHIP_NO_ERROR);
  EXPECT_TRUE(parsed.rendezvousInformation.Value().HasOnly(RendezvousInformationFlag::kOnNetwork));
  char manual[32];
  MutableCharSpan manual_span(manual);
  ASSERT_EQ(
      GetManualPairingCode(
          manual_span, contents, RendezvousInformationFlags(RendezvousInformationFlag::kOnNetwork)),
      CHIP_NO_ERROR);
  // This relies on the terminator the generator writes. The product id differs from the published
  // setup, but the 11-digit code does not carry it, so the text matches.
  EXPECT_EQ(std::string(manual), "34970112332");
}

}  // namespace
