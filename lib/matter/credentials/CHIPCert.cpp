/*
 * Converts operational certificates between the stack's compact TLV form and X.509 DER, and
 * decodes a TLV certificate into ChipCertificateData. ConvertToX509 reads the TLV fields in one
 * fixed order: serial, algorithm, issuer, validity, subject, key, extensions, signature. It emits
 * the matching DER and, when asked, fills the data record and hashes the to-be-signed part.
 * ConvertToChip walks the DER with ReadElement over nested spans and writes the TLV fields in that
 * same order. ConvertX509CertToChipCert accepts a DER certificate only when converting its TLV
 * form back gives the same bytes. DecodeChipCert and ExtractPublicKeyFromChipCert fill the record
 * through ConvertToX509, and VerifyCertSignature checks the stored hash and signature.
 */
#include "matter/credentials/CHIPCert.h"

#include <stdio.h>
#include <string.h>

#include "matter/asn1/ASN1.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace Credentials {

using namespace chip::ASN1;
using namespace chip::TLV;

namespace {

// Certificate TLV tags.
enum : uint8_t {
  // Context tags of the top-level TLV structure, in the order ConvertToX509 reads them. Each
  // GetTagged call expects exactly the next tag.
  kTag_SerialNumber = 1,
  kTag_SignatureAlgorithm = 2,
  kTag_Issuer = 3,
  kTag_NotBefore = 4,
  kTag_NotAfter = 5,
  kTag_Subject = 6,
  kTag_PublicKeyAlgorithm = 7,
  kTag_EllipticCurveIdentifier = 8,
  kTag_EllipticCurvePublicKey = 9,
  kTag_Extensions = 10,
  kTag_ECDSASignature = 11,
};
// Extension tags.
enum : uint8_t {
  // Context tags inside the extensions list. WriteExtension switches on them and ReadExtension
  // produces them. kTag_FutureExtension carries any other extension as raw DER.
  kTag_BasicConstraints = 1,
  kTag_KeyUsage = 2,
  kTag_ExtendedKeyUsage = 3,
  kTag_SubjectKeyIdentifier = 4,
  kTag_AuthorityKeyIdentifier = 5,
  kTag_FutureExtension = 6,
};
enum : uint8_t {
  // Fields of the basic-constraints structure. is-CA always comes first, and the path length may
  // follow as the second field.
  kTag_BasicConstraints_IsCA = 1,
  kTag_BasicConstraints_PathLenConstraint = 2,
};
// The only algorithm, key-type and curve codes accepted. Each maps to one fixed OID below.
constexpr uint8_t kSignatureAlgorithm_ECDSAWithSHA256 = 1;
constexpr uint8_t kPublicKeyAlgorithm_EC = 1;
constexpr uint8_t kCurve_Prime256v1 = 1;
// Limits on serial-number content bytes and on key-identifier length, enforced in both conversion
// directions.
constexpr size_t kMaxSerialNumberLength = 20;
constexpr size_t kKeyIdentifierLength = 20;
// Key-usage flags use bits 0..8. An empty set, or any bit above bit 8, is refused in
// WriteExtension.
constexpr uint16_t kKeyUsageAll = 0x01FF;

constexpr uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kOidExtKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr uint8_t kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};
constexpr uint8_t kOidAuthorityKeyId[] = {0x55, 0x1D, 0x23};
// id-kp-* purposes 1..6 of the TLV form: serverAuth, clientAuth, codeSigning, emailProtection,
// timeStamping, OCSPSigning.
constexpr uint8_t kKeyPurposeArc[] = {0, 1, 2, 3, 4, 8, 9};
// An extended-key-usage OID is this prefix plus one final arc taken from kKeyPurposeArc.
constexpr uint8_t kOidKeyPurposePrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};

// Links a TLV name-attribute tag to its DER OID. oid holds oid_len bytes and the rest of the array
// is unused.
struct DnAttribute {
  uint8_t tag;
  uint8_t oid_len;
  uint8_t oid[10];
};
// One table serves both directions. FindDnAttribute searches it linearly, either by tag or by OID
// bytes.
constexpr DnAttribute kDnAttributes[] = {
    {1, 3, {0x55, 0x04, 0x03}},
    {2, 3, {0x55, 0x04, 0x04}},
    {3, 3, {0x55, 0x04, 0x05}},
    {4, 3, {0x55, 0x04, 0x06}},
    {5, 3, {0x55, 0x04, 0x07}},
    {6, 3, {0x55, 0x04, 0x08}},
    {7, 3, {0x55, 0x04, 0x0A}},
    {8, 3, {0x55, 0x04, 0x0B}},
    {9, 3, {0x55, 0x04, 0x0C}},
    {10, 3, {0x55, 0x04, 0x29}},
    {11, 3, {0x55, 0x04, 0x2A}},
    {12, 3, {0x55, 0x04, 0x2B}},
    {13, 3, {0x55, 0x04, 0x2C}},
    {14, 3, {0x55, 0x04, 0x2E}},
    {15, 3, {0x55, 0x04, 0x41}},
    {16, 10, {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}},
    {17, 10, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01, 0x01}},
    {18, 10, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01, 0x02}},
    {19, 10, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01, 0x03}},
    {20, 10, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01, 0x04}},
    {21, 10, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01, 0x05}},
    {22, 10, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01, 0x06}},
};

// Returns nullptr for a tag the table lacks, which callers turn into
// CHIP_ERROR_UNSUPPORTED_CERT_FORMAT.
const DnAttribute* FindDnAttribute(uint8_t tag) {
  for (const DnAttribute& a : kDnAttributes) {
    if (a.tag == tag) {
      return &a;
    }
  }
  return nullptr;
}

// Matches on exact OID bytes and length, so a shorter OID that is a prefix of a table entry does
// not match it.
const DnAttribute* FindDnAttribute(ByteSpan oid) {
  for (const DnAttribute& a : kDnAttributes) {
    if (oid.data_equal(ByteSpan(a.oid, a.oid_len))) {
      return &a;
    }
  }
  return nullptr;
}

// Matter identifier attributes form the tag range from node ID to CASE auth tag. In TLV they are
// integers; in DER they are fixed-width upper-case hex text.
bool IsMatterIdTag(uint8_t tag) {
  return tag >= kTag_MatterNodeId && tag <= kTag_MatterCASEAuthTag;
}
// CASE auth tags are 32-bit, so they take 8 hex digits. Every other Matter ID takes 16.
size_t MatterIdHexLength(uint8_t tag) { return tag == kTag_MatterCASEAuthTag ? 8 : 16; }

CHIP_ERROR PutOid(ASN1Writer& writer, const uint8_t* oid, size_t len) {
  return writer.PutValue(kASN1Tag_ObjectId, oid, len);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that February's leap day falls last. January and February therefore
  // belong to the previous year.
  y -= m <= 2;
  // Uses floor division for negative years too, giving 400-year eras of 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked example for 2000-01-01: y is 1999, era 4, yoe 399, doy 306, doe 146037. The result
  // 584388 + 146037 − 719468 = 10957 matches kChipEpochDaysSinceUnixEpoch.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr int64_t kChipEpochDaysSinceUnixEpoch = 10957;  // 2000-01-01

// ---- TLV to DER ----------------------------------------------------------------------------

CHIP_ERROR WriteTime(ASN1Writer& writer, uint32_t epoch, bool not_after) {
  // Holds at most 15 characters plus the terminator that snprintf adds.
  char text[16];
  // A not-after of kNullCertTime means no expiry and is written as the largest GeneralizedTime.
  // ReadTime maps that text back to kNullCertTime.
  if (not_after && epoch == kNullCertTime) {
    return writer.PutValue(
        kASN1Tag_GeneralizedTime, reinterpret_cast<const uint8_t*>("99991231235959Z"), 15);
  }
  ASN1UniversalTime t;
  ReturnErrorOnFailure(ChipEpochToASN1Time(epoch, t));
  // Years before 2050 use the 13-character UTCTime form (YYMMDDHHMMSSZ) and later years use
  // GeneralizedTime, matching ReadTime's cutoff at 50. Example: epoch 0 is written 000101000000Z.
  if (t.Year < 2050) {
    snprintf(text,
             sizeof(text),
             "%02u%02u%02u%02u%02u%02uZ",
             t.Year % 100u,
             t.Month,
             t.Day,
             t.Hour,
             t.Minute,
             t.Second);
    return writer.PutValue(kASN1Tag_UTCTime, reinterpret_cast<const uint8_t*>(text), 13);
  }
  snprintf(text,
           sizeof(text),
           "%04u%02u%02u%02u%02u%02uZ",
           t.Year,
           t.Month,
           t.Day,
           t.Hour,
           t.Minute,
           t.Second);
  return writer.PutValue(kASN1Tag_GeneralizedTime, reinterpret_cast<const uint8_t*>(text), 15);
}

// Turns a TLV list of name attributes into a DER Name: a SET holding one SEQUENCE per attribute.
// When dn is non-null, each attribute is also recorded there.
CHIP_ERROR WriteDN(TLVReader& reader, ASN1Writer& writer, ChipDN* dn) {
  VerifyOrReturnError(reader.GetType() == kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
  TLVType outer;
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  uint8_t count = 0;
  CHIP_ERROR err;
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    VerifyOrReturnError(IsContextTag(reader.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
    // Checked before rdn[count] is written, so dn holds at most kMaxChipDNAttributes entries.
    VerifyOrReturnError(count < kMaxChipDNAttributes, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    const uint8_t tag = static_cast<uint8_t>(TagNumFromTag(reader.GetTag()));
    // base drops the top bit and selects the table entry. The printable flag is tested separately.
    const uint8_t base = tag & 0x7F;
    const bool printable = (tag & kTag_PrintableStringFlag) != 0;
    const DnAttribute* attribute = FindDnAttribute(base);
    VerifyOrReturnError(attribute != nullptr, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ChipRDN rdn;
    rdn.mTag = tag;
    ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Set));
    ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
    ReturnErrorOnFailure(PutOid(writer, attribute->oid, attribute->oid_len));
    // Matter IDs may not carry the printable flag and are read as integers.
    if (IsMatterIdTag(base)) {
      VerifyOrReturnError(!printable, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      uint64_t value;
      ReturnErrorOnFailure(reader.Get(value));
      const size_t digits = MatterIdHexLength(base);
      // A CASE auth tag above 0xFFFFFFFF would not fit in 8 digits and is refused.
      VerifyOrReturnError(digits == 16 || value <= 0xFFFFFFFF, CHIP_ERROR_INVALID_INTEGER_VALUE);
      char hex[17];
      for (size_t i = 0; i < digits; i++) {
        // Writes nibbles from the most significant down, in upper case. Example: node ID 0x1234
        // becomes 0000000000001234.
        hex[i] = "0123456789ABCDEF"[(value >> (4 * (digits - 1 - i))) & 0xF];
      }
      ReturnErrorOnFailure(
          writer.PutValue(kASN1Tag_UTF8String, reinterpret_cast<const uint8_t*>(hex), digits));
      rdn.mChipVal = value;
    } else {
      // A domain component is always IA5String, so a printable flag on one is refused.
      VerifyOrReturnError(!(printable && base == kTag_DomainComponent),
                          CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      CharSpan text;
      ReturnErrorOnFailure(reader.Get(text));
      // PrintableString when flagged, IA5String for a domain component, UTF8String otherwise.
      // ReadDN reverses exactly this choice.
      const uint8_t string_tag = printable                      ? kASN1Tag_PrintableString
                                 : base == kTag_DomainComponent ? kASN1Tag_IA5String
                                                                : kASN1Tag_UTF8String;
      ReturnErrorOnFailure(
          writer.PutValue(string_tag, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      rdn.mString = text;
    }
    ReturnErrorOnFailure(writer.EndConstructedType());
    ReturnErrorOnFailure(writer.EndConstructedType());
    if (dn != nullptr) {
      dn->rdn[count] = rdn;
      dn->count = static_cast<uint8_t>(count + 1);
    }
    count++;
  }
  // Any result other than the list's normal end is a reader error and is passed up.
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  ReturnErrorOnFailure(writer.EndConstructedType());
  return reader.ExitContainer(outer);
}

// One extension: SEQUENCE { OID, [critical TRUE], OCTET STRING { value } }; the value is
// written by `body` between StartExtension and EndExtension.
CHIP_ERROR StartExtension(ASN1Writer& writer, const uint8_t* oid, size_t oid_len, bool critical) {
  // Opening the OCTET STRING as encapsulated lets the extension value be written as nested DER.
  // EndExtension closes both levels in reverse order.
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  ReturnErrorOnFailure(PutOid(writer, oid, oid_len));
  if (critical) {
    ReturnErrorOnFailure(writer.PutBoolean(true));
  }
  return writer.StartEncapsulatedType(kASN1Tag_OctetString);
}

CHIP_ERROR EndExtension(ASN1Writer& writer) {
  ReturnErrorOnFailure(writer.EndEncapsulatedType());
  return writer.EndConstructedType();
}

CHIP_ERROR WriteExtension(TLVReader& reader, ASN1Writer& writer, ChipCertificateData* data) {
  VerifyOrReturnError(IsContextTag(reader.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
  const uint32_t tag = TagNumFromTag(reader.GetTag());
  switch (tag) {
    // Read as a TLV structure {is-CA, optional path length}. The DER SEQUENCE omits a false is-CA,
    // hence the conditional PutBoolean below.
    case kTag_BasicConstraints: {
      VerifyOrReturnError(reader.GetType() == kTLVType_Structure, CHIP_ERROR_WRONG_TLV_TYPE);
      TLVType outer;
      bool is_ca = false;
      bool has_path_len = false;
      uint8_t path_len = 0;
      ReturnErrorOnFailure(reader.EnterContainer(outer));
      // is-ca is always present in the TLV form (DER leaves a false one out).
      ReturnErrorOnFailure(reader.Next(ContextTag(kTag_BasicConstraints_IsCA)));
      ReturnErrorOnFailure(reader.Get(is_ca));
      CHIP_ERROR err = reader.Next();
      if (err == CHIP_NO_ERROR &&
          reader.GetTag() == ContextTag(kTag_BasicConstraints_PathLenConstraint)) {
        ReturnErrorOnFailure(reader.Get(path_len));
        has_path_len = true;
        err = reader.Next();
      }
      // A third element, or an unknown second one, is refused as unexpected. A reader error is
      // passed through unchanged.
      VerifyOrReturnError(err == CHIP_END_OF_TLV,
                          err.IsSuccess() ? CHIP_ERROR_UNEXPECTED_TLV_ELEMENT : err);
      ReturnErrorOnFailure(reader.ExitContainer(outer));
      ReturnErrorOnFailure(
          StartExtension(writer, kOidBasicConstraints, sizeof(kOidBasicConstraints), true));
      ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
      if (is_ca) {
        ReturnErrorOnFailure(writer.PutBoolean(true));
      }
      if (has_path_len) {
        // Written only when present, matching ReadExtension, which adds a path length only when an
        // INTEGER follows.
        ReturnErrorOnFailure(writer.PutInteger(path_len));
      }
      ReturnErrorOnFailure(writer.EndConstructedType());
      if (data != nullptr) {
        data->mIsCA = is_ca;
        data->mHasPathLenConstraint = has_path_len;
        data->mPathLenConstraint = path_len;
      }
      return EndExtension(writer);
    }
    case kTag_KeyUsage: {
      uint16_t usage;
      // Key usage travels as a 16-bit flag word. PutBitStringFlags turns it into the DER BIT
      // STRING that ReadExtension decodes bit by bit.
      ReturnErrorOnFailure(reader.Get(usage));
      VerifyOrReturnError(usage != 0 && (usage & ~kKeyUsageAll) == 0,
                          CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      ReturnErrorOnFailure(StartExtension(writer, kOidKeyUsage, sizeof(kOidKeyUsage), true));
      ReturnErrorOnFailure(writer.PutBitStringFlags(usage));
      if (data != nullptr) {
        data->mKeyUsageFlags = usage;
      }
      return EndExtension(writer);
    }
    case kTag_ExtendedKeyUsage: {
      VerifyOrReturnError(reader.GetType() == kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
      TLVType outer;
      ReturnErrorOnFailure(reader.EnterContainer(outer));
      ReturnErrorOnFailure(StartExtension(writer, kOidExtKeyUsage, sizeof(kOidExtKeyUsage), true));
      ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
      CHIP_ERROR err;
      while ((err = reader.Next()) == CHIP_NO_ERROR) {
        uint8_t purpose;
        ReturnErrorOnFailure(reader.Get(purpose));
        // Purposes 1..6 index kKeyPurposeArc. Slot 0 is never read.
        VerifyOrReturnError(purpose >= 1 && purpose <= 6, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
        uint8_t oid[sizeof(kOidKeyPurposePrefix) + 1];
        memcpy(oid, kOidKeyPurposePrefix, sizeof(kOidKeyPurposePrefix));
        oid[sizeof(kOidKeyPurposePrefix)] = kKeyPurposeArc[purpose];
        ReturnErrorOnFailure(PutOid(writer, oid, sizeof(oid)));
        if (data != nullptr) {
          // Purpose p sets bit p−1; for example, purpose 2 sets 0x02. The flags accumulate, which
          // is why DecodeChipCert resets the record first.
          data->mKeyPurposeFlags =
              static_cast<uint8_t>(data->mKeyPurposeFlags | (1u << (purpose - 1)));
        }
      }
      VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
      ReturnErrorOnFailure(reader.ExitContainer(outer));
      ReturnErrorOnFailure(writer.EndConstructedType());
      return EndExtension(writer);
    }
    case kTag_SubjectKeyIdentifier:
    case kTag_AuthorityKeyIdentifier: {
      ByteSpan key_id;
      ReturnErrorOnFailure(reader.Get(key_id));
      VerifyOrReturnError(key_id.size() == kKeyIdentifierLength,
                          CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      if (tag == kTag_SubjectKeyIdentifier) {
        ReturnErrorOnFailure(
            StartExtension(writer, kOidSubjectKeyId, sizeof(kOidSubjectKeyId), false));
        ReturnErrorOnFailure(writer.PutValue(kASN1Tag_OctetString, key_id));
      } else {
        ReturnErrorOnFailure(
            StartExtension(writer, kOidAuthorityKeyId, sizeof(kOidAuthorityKeyId), false));
        ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
        // The authority key identifier carries only the key ID, as the [0] primitive inside its
        // SEQUENCE.
        ReturnErrorOnFailure(writer.PutValue(ContextPrimitive(0), key_id));
        ReturnErrorOnFailure(writer.EndConstructedType());
      }
      if (data != nullptr) {
        (tag == kTag_SubjectKeyIdentifier ? data->mSubjectKeyId : data->mAuthKeyId) = key_id;
      }
      return EndExtension(writer);
    }
    case kTag_FutureExtension: {
      ByteSpan der;
      ReturnErrorOnFailure(reader.Get(der));
      // Parses a copy of the span. The bytes must be exactly one DER SEQUENCE with nothing after
      // it before they are copied through unchanged.
      ByteSpan check = der;
      ASN1Element element;
      VerifyOrReturnError(
          ReadElement(check, kASN1Tag_Sequence, element).IsSuccess() && check.empty(),
          CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      return writer.PutRaw(der);
    }
    default:
      // An unknown extension tag fails the whole certificate.
      return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
  }
}

// Succeeds only if the next element has the given context tag, so a missing or out-of-order field
// fails here.
template <typename T>
CHIP_ERROR GetTagged(TLVReader& reader, uint8_t tag, T& value) {
  ReturnErrorOnFailure(reader.Next(ContextTag(tag)));
  return reader.Get(value);
}

// Emits Certificate = SEQUENCE {TBS, algorithm, signature}. With data non-null it also fills the
// decoded record and the TBS hash. x509_cert shrinks to the DER length only on success.
CHIP_ERROR ConvertToX509(ByteSpan chip_cert,
                         MutableByteSpan& x509_cert,
                         ChipCertificateData* data) {
  TLVReader reader;
  reader.Init(chip_cert);
  // The certificate must be a single anonymous TLV structure.
  ReturnErrorOnFailure(reader.Next(kTLVType_Structure, AnonymousTag()));
  TLVType outer;
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ASN1Writer writer;
  writer.Init(x509_cert);
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  // Offset where the TBS SEQUENCE starts, kept so that the signed bytes can be hashed after the
  // TBS is closed.
  const size_t tbs_start = writer.GetLengthWritten();
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  // version [0] v3
  ReturnErrorOnFailure(writer.StartConstructedType(ContextConstructed(0)));
  // ConvertToChip accepts only this same version value, 2.
  ReturnErrorOnFailure(writer.PutInteger(2));
  ReturnErrorOnFailure(writer.EndConstructedType());

  ByteSpan serial;
  ReturnErrorOnFailure(GetTagged(reader, kTag_SerialNumber, serial));
  // The serial is copied as the INTEGER's content and must be 1 to 20 bytes long.
  VerifyOrReturnError(!serial.empty() && serial.size() <= kMaxSerialNumberLength,
                      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ReturnErrorOnFailure(writer.PutValue(kASN1Tag_Integer, serial));

  uint8_t algorithm;
  ReturnErrorOnFailure(GetTagged(reader, kTag_SignatureAlgorithm, algorithm));
  VerifyOrReturnError(algorithm == kSignatureAlgorithm_ECDSAWithSHA256,
                      CHIP_ERROR_UNSUPPORTED_SIGNATURE_TYPE);
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  // The algorithm inside the TBS. The same SEQUENCE is written again after the TBS, and
  // ConvertToChip requires the two to be byte-identical.
  ReturnErrorOnFailure(PutOid(writer, kOidEcdsaWithSha256, sizeof(kOidEcdsaWithSha256)));
  ReturnErrorOnFailure(writer.EndConstructedType());

  ReturnErrorOnFailure(reader.Next(ContextTag(kTag_Issuer)));
  // Each DN is recorded only when data is non-null.
  ReturnErrorOnFailure(WriteDN(reader, writer, data == nullptr ? nullptr : &data->mIssuerDN));

  uint32_t not_before, not_after;
  ReturnErrorOnFailure(GetTagged(reader, kTag_NotBefore, not_before));
  ReturnErrorOnFailure(GetTagged(reader, kTag_NotAfter, not_after));
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  ReturnErrorOnFailure(WriteTime(writer, not_before, false));
  // Only not-after may use the no-expiry value. not-before always goes through the normal date
  // path.
  ReturnErrorOnFailure(WriteTime(writer, not_after, true));
  ReturnErrorOnFailure(writer.EndConstructedType());

  ReturnErrorOnFailure(reader.Next(ContextTag(kTag_Subject)));
  ReturnErrorOnFailure(WriteDN(reader, writer, data == nullptr ? nullptr : &data->mSubjectDN));

  uint8_t key_algorithm, curve;
  ByteSpan public_key;
  ReturnErrorOnFailure(GetTagged(reader, kTag_PublicKeyAlgorithm, key_algorithm));
  ReturnErrorOnFailure(GetTagged(reader, kTag_EllipticCurveIdentifier, curve));
  ReturnErrorOnFailure(GetTagged(reader, kTag_EllipticCurvePublicKey, public_key));
  VerifyOrReturnError(key_algorithm == kPublicKeyAlgorithm_EC, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  VerifyOrReturnError(curve == kCurve_Prime256v1, CHIP_ERROR_UNSUPPORTED_ELLIPTIC_CURVE);
  // The key must be kP256_PublicKey_Length bytes starting with 0x04. It goes into a BIT STRING
  // with 0 unused bits.
  VerifyOrReturnError(public_key.size() == Crypto::kP256_PublicKey_Length && public_key[0] == 0x04,
                      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  ReturnErrorOnFailure(PutOid(writer, kOidEcPublicKey, sizeof(kOidEcPublicKey)));
  ReturnErrorOnFailure(PutOid(writer, kOidPrime256v1, sizeof(kOidPrime256v1)));
  ReturnErrorOnFailure(writer.EndConstructedType());
  ReturnErrorOnFailure(writer.PutBitString(0, public_key.data(), public_key.size()));
  ReturnErrorOnFailure(writer.EndConstructedType());

  // The extensions list is required and must hold at least one extension.
  ReturnErrorOnFailure(reader.Next(kTLVType_List, ContextTag(kTag_Extensions)));
  TLVType extensions_outer;
  ReturnErrorOnFailure(reader.EnterContainer(extensions_outer));
  // Extensions go in explicit [3], which holds a SEQUENCE of extension SEQUENCEs.
  ReturnErrorOnFailure(writer.StartConstructedType(ContextConstructed(3)));
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  CHIP_ERROR err;
  size_t extension_count = 0;
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    ReturnErrorOnFailure(WriteExtension(reader, writer, data));
    extension_count++;
  }
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  VerifyOrReturnError(extension_count > 0, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ReturnErrorOnFailure(reader.ExitContainer(extensions_outer));
  ReturnErrorOnFailure(writer.EndConstructedType());
  ReturnErrorOnFailure(writer.EndConstructedType());
  ReturnErrorOnFailure(writer.EndConstructedType());  // to-be-signed part complete
  if (data != nullptr) {
    // Hashes the TBS bytes as encoded, from tbs_start to the current end. VerifyCertSignature
    // later checks the signature against this hash.
    ReturnErrorOnFailure(Crypto::Hash_SHA256(
        x509_cert.data() + tbs_start, writer.GetLengthWritten() - tbs_start, data->mTBSHash));
    data->mSerialNumber = serial;
    data->mNotBeforeTime = not_before;
    data->mNotAfterTime = not_after;
    data->mPublicKey = Crypto::P256PublicKey(public_key);
  }

  ByteSpan signature;
  ReturnErrorOnFailure(GetTagged(reader, kTag_ECDSASignature, signature));
  // The TLV signature is raw and must have exactly kP256_ECDSA_Signature_Length_Raw bytes. X.509
  // needs the DER form, produced here with the P-256 field length.
  VerifyOrReturnError(signature.size() == Crypto::kP256_ECDSA_Signature_Length_Raw,
                      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  uint8_t der_signature[Crypto::kMax_ECDSA_Signature_Length_Der];
  MutableByteSpan der_span(der_signature);
  ReturnErrorOnFailure(
      Crypto::EcdsaRawSignatureToAsn1(Crypto::kP256_FE_Length, signature, der_span));
  ReturnErrorOnFailure(writer.StartConstructedType(kASN1Tag_Sequence));
  ReturnErrorOnFailure(PutOid(writer, kOidEcdsaWithSha256, sizeof(kOidEcdsaWithSha256)));
  ReturnErrorOnFailure(writer.EndConstructedType());
  ReturnErrorOnFailure(writer.PutBitString(0, der_span.data(), der_span.size()));
  ReturnErrorOnFailure(writer.EndConstructedType());
  // Any element after the signature is refused.
  VerifyOrReturnError(reader.Next() == CHIP_END_OF_TLV, CHIP_ERROR_UNEXPECTED_TLV_ELEMENT);
  ReturnErrorOnFailure(reader.ExitContainer(outer));
  if (data != nullptr) {
    memcpy(data->mSignature.Bytes(), signature.data(), signature.size());
    ReturnErrorOnFailure(data->mSignature.SetLength(signature.size()));
  }
  // Shrinks the caller's span to the DER length just written.
  x509_cert.reduce_size(writer.GetLengthWritten());
  return CHIP_NO_ERROR;
}

// ---- DER to TLV ----------------------------------------------------------------------------

CHIP_ERROR ParseDigits(ByteSpan text, size_t offset, size_t count, uint32_t& value) {
  // Accepts decimal digits only. Callers pass counts of 2 or 4, so the value stays at or below
  // 9999.
  value = 0;
  for (size_t i = 0; i < count; i++) {
    const uint8_t c = text[offset + i];
    VerifyOrReturnError(c >= '0' && c <= '9', CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    value = value * 10 + (c - '0');
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR ReadTime(ByteSpan& in, uint32_t& epoch) {
  ASN1Element element;
  ReturnErrorOnFailure(ReadElement(in, element));
  const ByteSpan& v = element.value;
  ASN1UniversalTime t;
  uint32_t year, month, day, hour, minute, second;
  size_t pos;
  if (element.tag == kASN1Tag_UTCTime) {
    VerifyOrReturnError(v.size() == 13, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(ParseDigits(v, 0, 2, year));
    // Two-digit years 00..49 become 2000s and 50..99 become 1900s, mirroring WriteTime's cutoff.
    year += year < 50 ? 2000 : 1900;
    pos = 2;
  } else if (element.tag == kASN1Tag_GeneralizedTime) {
    VerifyOrReturnError(v.size() == 15, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    ReturnErrorOnFailure(ParseDigits(v, 0, 4, year));
    pos = 4;
  } else {
    return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
  }
  // Requires the Z suffix. The fixed lengths of 13 and 15 leave no room for fractional seconds or
  // offsets.
  VerifyOrReturnError(v[v.size() - 1] == 'Z', CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ReturnErrorOnFailure(ParseDigits(v, pos, 2, month));
  ReturnErrorOnFailure(ParseDigits(v, pos + 2, 2, day));
  ReturnErrorOnFailure(ParseDigits(v, pos + 4, 2, hour));
  ReturnErrorOnFailure(ParseDigits(v, pos + 6, 2, minute));
  ReturnErrorOnFailure(ParseDigits(v, pos + 8, 2, second));
  // The largest GeneralizedTime maps back to kNullCertTime, meaning no expiry.
  if (year == 9999 && month == 12 && day == 31 && hour == 23 && minute == 59 && second == 59) {
    epoch = kNullCertTime;
    return CHIP_NO_ERROR;
  }
  t.Year = static_cast<uint16_t>(year);
  t.Month = static_cast<uint8_t>(month);
  t.Day = static_cast<uint8_t>(day);
  t.Hour = static_cast<uint8_t>(hour);
  t.Minute = static_cast<uint8_t>(minute);
  t.Second = static_cast<uint8_t>(second);
  // Range and calendar checks happen in ASN1ToChipEpochTime.
  return ASN1ToChipEpochTime(t, epoch);
}

// Reads one DER Name and writes it as a TLV list under tag. Each RDN SET must hold exactly one
// attribute.
CHIP_ERROR ReadDN(ByteSpan& in, TLVWriter& writer, uint8_t tag) {
  ASN1Element name;
  ReturnErrorOnFailure(ReadElement(in, kASN1Tag_Sequence, name));
  TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(ContextTag(tag), kTLVType_List, outer));
  ByteSpan rdns = name.value;
  while (!rdns.empty()) {
    ASN1Element set, attribute, oid, value;
    ReturnErrorOnFailure(ReadElement(rdns, kASN1Tag_Set, set));
    ByteSpan set_body = set.value;
    ReturnErrorOnFailure(ReadElement(set_body, kASN1Tag_Sequence, attribute));
    VerifyOrReturnError(set_body.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);  // one per RDN
    ByteSpan attribute_body = attribute.value;
    ReturnErrorOnFailure(ReadElement(attribute_body, kASN1Tag_ObjectId, oid));
    ReturnErrorOnFailure(ReadElement(attribute_body, value));
    VerifyOrReturnError(attribute_body.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    const DnAttribute* known = FindDnAttribute(oid.value);
    VerifyOrReturnError(known != nullptr, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    // A Matter ID must be a UTF8String of exactly 8 or 16 upper-case hex digits. Lower case is
    // refused because WriteDN would write it back in upper case.
    if (IsMatterIdTag(known->tag)) {
      VerifyOrReturnError(
          value.tag == kASN1Tag_UTF8String && value.value.size() == MatterIdHexLength(known->tag),
          CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      uint64_t id = 0;
      for (uint8_t c : value.value) {
        uint8_t digit;
        if (c >= '0' && c <= '9') {
          digit = static_cast<uint8_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
          digit = static_cast<uint8_t>(c - 'A' + 10);
        } else {
          return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        }
        // Each digit shifts in 4 bits, so 16 digits fill exactly 64 bits.
        id = (id << 4) | digit;
      }
      ReturnErrorOnFailure(writer.Put(ContextTag(known->tag), id));
      continue;
    }
    uint8_t tlv_tag = known->tag;
    // A PrintableString sets the flag bit on the TLV tag. Any other string type must be the one
    // WriteDN would choose for the attribute.
    if (value.tag == kASN1Tag_PrintableString && known->tag != kTag_DomainComponent) {
      tlv_tag = static_cast<uint8_t>(tlv_tag | kTag_PrintableStringFlag);
    } else {
      const uint8_t expected =
          known->tag == kTag_DomainComponent ? kASN1Tag_IA5String : kASN1Tag_UTF8String;
      VerifyOrReturnError(value.tag == expected, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    }
    ReturnErrorOnFailure(writer.PutString(ContextTag(tlv_tag),
                                          reinterpret_cast<const char*>(value.value.data()),
                                          value.value.size()));
  }
  return writer.EndContainer(outer);
}

// Converts one extension SEQUENCE {OID, optional BOOLEAN, OCTET STRING} into its TLV element. An
// OID not handled below is kept whole as kTag_FutureExtension.
CHIP_ERROR ReadExtension(const ASN1Element& extension, TLVWriter& writer) {
  ByteSpan body = extension.value;
  ASN1Element oid, critical_or_value, value;
  ReturnErrorOnFailure(ReadElement(body, kASN1Tag_ObjectId, oid));
  ReturnErrorOnFailure(ReadElement(body, critical_or_value));
  if (critical_or_value.tag == kASN1Tag_Boolean) {
    ReturnErrorOnFailure(ReadElement(body, kASN1Tag_OctetString, value));
  } else {
    VerifyOrReturnError(critical_or_value.tag == kASN1Tag_OctetString,
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    value = critical_or_value;
  }
  VerifyOrReturnError(body.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  // Criticality and inner encodings are checked by converting back (see the caller).
  ByteSpan inner = value.value;
  if (oid.value.data_equal(ByteSpan(kOidBasicConstraints))) {
    ASN1Element seq;
    ReturnErrorOnFailure(ReadElement(inner, kASN1Tag_Sequence, seq));
    ByteSpan fields = seq.value;
    TLVType outer;
    ReturnErrorOnFailure(
        writer.StartContainer(ContextTag(kTag_BasicConstraints), kTLVType_Structure, outer));
    ASN1Element field;
    bool is_ca = false;
    // A leading BOOLEAN is is-CA. DER omits it when false, so its absence means false.
    if (!fields.empty() && fields[0] == kASN1Tag_Boolean) {
      ReturnErrorOnFailure(ReadElement(fields, field));
      VerifyOrReturnError(field.value.size() == 1, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      is_ca = field.value[0] != 0;
    }
    ReturnErrorOnFailure(writer.PutBoolean(ContextTag(kTag_BasicConstraints_IsCA), is_ca));
    // Whatever remains must be the path-length INTEGER, in the range 0..255.
    if (!fields.empty()) {
      int64_t path_len;
      ReturnErrorOnFailure(ReadElement(fields, kASN1Tag_Integer, field));
      ReturnErrorOnFailure(ParseInteger(field, path_len));
      VerifyOrReturnError(path_len >= 0 && path_len <= 0xFF, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      ReturnErrorOnFailure(writer.Put(ContextTag(kTag_BasicConstraints_PathLenConstraint),
                                      static_cast<uint8_t>(path_len)));
    }
    VerifyOrReturnError(fields.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    return writer.EndContainer(outer);
  }
  if (oid.value.data_equal(ByteSpan(kOidKeyUsage))) {
    ASN1Element bits;
    ReturnErrorOnFailure(ReadElement(inner, kASN1Tag_BitString, bits));
    // The content is one unused-bits byte (below 8) followed by one or two flag bytes.
    VerifyOrReturnError(bits.value.size() >= 2 && bits.value.size() <= 3 && bits.value[0] < 8,
                        CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    uint16_t usage = 0;
    for (size_t i = 1; i < bits.value.size(); i++) {
      for (unsigned b = 0; b < 8; b++) {
        // DER bit 0 is the high bit of the first flag byte. Example: 0x80 in the first flag byte
        // gives usage 0x0001, and 0x80 in the second gives 0x0100.
        if (bits.value[i] & (0x80 >> b)) {
          usage = static_cast<uint16_t>(usage | (1u << ((i - 1) * 8 + b)));
        }
      }
    }
    return writer.Put(ContextTag(kTag_KeyUsage), usage);
  }
  if (oid.value.data_equal(ByteSpan(kOidExtKeyUsage))) {
    ASN1Element seq;
    ReturnErrorOnFailure(ReadElement(inner, kASN1Tag_Sequence, seq));
    TLVType outer;
    ReturnErrorOnFailure(
        writer.StartContainer(ContextTag(kTag_ExtendedKeyUsage), kTLVType_Array, outer));
    ByteSpan purposes = seq.value;
    while (!purposes.empty()) {
      ASN1Element purpose;
      ReturnErrorOnFailure(ReadElement(purposes, kASN1Tag_ObjectId, purpose));
      VerifyOrReturnError(
          purpose.value.size() == sizeof(kOidKeyPurposePrefix) + 1 &&
              memcmp(purpose.value.data(), kOidKeyPurposePrefix, sizeof(kOidKeyPurposePrefix)) == 0,
          CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      uint8_t found = 0;
      // Maps the final OID arc back to a purpose 1..6 through kKeyPurposeArc.
      for (uint8_t p = 1; p <= 6; p++) {
        if (kKeyPurposeArc[p] == purpose.value[sizeof(kOidKeyPurposePrefix)]) {
          found = p;
        }
      }
      VerifyOrReturnError(found != 0, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
      ReturnErrorOnFailure(writer.Put(AnonymousTag(), found));
    }
    return writer.EndContainer(outer);
  }
  if (oid.value.data_equal(ByteSpan(kOidSubjectKeyId))) {
    ASN1Element key_id;
    ReturnErrorOnFailure(ReadElement(inner, kASN1Tag_OctetString, key_id));
    // The 20-byte length is enforced later, when WriteExtension converts back.
    return writer.Put(ContextTag(kTag_SubjectKeyIdentifier), key_id.value);
  }
  if (oid.value.data_equal(ByteSpan(kOidAuthorityKeyId))) {
    ASN1Element seq, key_id;
    ReturnErrorOnFailure(ReadElement(inner, kASN1Tag_Sequence, seq));
    ByteSpan fields = seq.value;
    ReturnErrorOnFailure(ReadElement(fields, ContextPrimitive(0), key_id));
    VerifyOrReturnError(fields.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
    return writer.Put(ContextTag(kTag_AuthorityKeyIdentifier), key_id.value);
  }
  // Stores the whole encoded extension, which WriteExtension later copies back byte for byte.
  return writer.Put(ContextTag(kTag_FutureExtension), extension.encoded);
}

// Parses Certificate = SEQUENCE {TBS, algorithm, BIT STRING} and writes the TLV fields in the
// order ConvertToX509 expects. Trailing bytes are refused at each level.
CHIP_ERROR ConvertToChip(ByteSpan x509_cert, MutableByteSpan& chip_cert) {
  ByteSpan in = x509_cert;
  ASN1Element cert, tbs, sig_alg, signature, version, version_number, serial, algorithm;
  ASN1Element validity, spki, spki_alg, key_oid, curve_oid, key, extensions, extension_seq;
  ReturnErrorOnFailure(ReadElement(in, kASN1Tag_Sequence, cert));
  VerifyOrReturnError(in.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ByteSpan body = cert.value;
  ReturnErrorOnFailure(ReadElement(body, kASN1Tag_Sequence, tbs));
  ReturnErrorOnFailure(ReadElement(body, kASN1Tag_Sequence, sig_alg));
  ReturnErrorOnFailure(ReadElement(body, kASN1Tag_BitString, signature));
  VerifyOrReturnError(body.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);

  TLVWriter writer;
  writer.Init(chip_cert);
  TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer));
  ByteSpan fields = tbs.value;
  // The version is the explicit [0] and must hold the integer 2 and nothing else.
  ReturnErrorOnFailure(ReadElement(fields, ContextConstructed(0), version));
  ByteSpan version_body = version.value;
  int64_t version_value;
  ReturnErrorOnFailure(ReadElement(version_body, kASN1Tag_Integer, version_number));
  ReturnErrorOnFailure(ParseInteger(version_number, version_value));
  VerifyOrReturnError(version_value == 2 && version_body.empty(),
                      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);

  ReturnErrorOnFailure(ReadElement(fields, kASN1Tag_Integer, serial));
  VerifyOrReturnError(!serial.value.empty() && serial.value.size() <= kMaxSerialNumberLength,
                      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ReturnErrorOnFailure(writer.Put(ContextTag(kTag_SerialNumber), serial.value));

  ReturnErrorOnFailure(ReadElement(fields, kASN1Tag_Sequence, algorithm));
  ByteSpan algorithm_body = algorithm.value;
  ASN1Element algorithm_oid;
  ReturnErrorOnFailure(ReadElement(algorithm_body, kASN1Tag_ObjectId, algorithm_oid));
  // The TBS algorithm may carry no parameters, and the outer signature algorithm must be
  // byte-identical to it.
  VerifyOrReturnError(algorithm_oid.value.data_equal(ByteSpan(kOidEcdsaWithSha256)) &&
                          algorithm_body.empty() && sig_alg.encoded.data_equal(algorithm.encoded),
                      CHIP_ERROR_UNSUPPORTED_SIGNATURE_TYPE);
  ReturnErrorOnFailure(
      writer.Put(ContextTag(kTag_SignatureAlgorithm), kSignatureAlgorithm_ECDSAWithSHA256));

  ReturnErrorOnFailure(ReadDN(fields, writer, kTag_Issuer));
  ReturnErrorOnFailure(ReadElement(fields, kASN1Tag_Sequence, validity));
  ByteSpan times = validity.value;
  uint32_t not_before, not_after;
  ReturnErrorOnFailure(ReadTime(times, not_before));
  ReturnErrorOnFailure(ReadTime(times, not_after));
  // Validity must hold exactly two times.
  VerifyOrReturnError(times.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ReturnErrorOnFailure(writer.Put(ContextTag(kTag_NotBefore), not_before));
  ReturnErrorOnFailure(writer.Put(ContextTag(kTag_NotAfter), not_after));
  ReturnErrorOnFailure(ReadDN(fields, writer, kTag_Subject));

  ReturnErrorOnFailure(ReadElement(fields, kASN1Tag_Sequence, spki));
  ByteSpan spki_body = spki.value;
  ReturnErrorOnFailure(ReadElement(spki_body, kASN1Tag_Sequence, spki_alg));
  ByteSpan spki_alg_body = spki_alg.value;
  ReturnErrorOnFailure(ReadElement(spki_alg_body, kASN1Tag_ObjectId, key_oid));
  ReturnErrorOnFailure(ReadElement(spki_alg_body, kASN1Tag_ObjectId, curve_oid));
  VerifyOrReturnError(key_oid.value.data_equal(ByteSpan(kOidEcPublicKey)) &&
                          curve_oid.value.data_equal(ByteSpan(kOidPrime256v1)) &&
                          spki_alg_body.empty(),
                      CHIP_ERROR_UNSUPPORTED_ELLIPTIC_CURVE);
  ReturnErrorOnFailure(ReadElement(spki_body, kASN1Tag_BitString, key));
  // The BIT STRING content is an unused-bits byte of 0 followed by the point. SubSpan(1) below
  // drops that leading byte.
  VerifyOrReturnError(spki_body.empty() && key.value.size() == 1 + Crypto::kP256_PublicKey_Length &&
                          key.value[0] == 0,
                      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ReturnErrorOnFailure(writer.Put(ContextTag(kTag_PublicKeyAlgorithm), kPublicKeyAlgorithm_EC));
  ReturnErrorOnFailure(writer.Put(ContextTag(kTag_EllipticCurveIdentifier), kCurve_Prime256v1));
  ReturnErrorOnFailure(writer.Put(ContextTag(kTag_EllipticCurvePublicKey), key.value.SubSpan(1)));

  // Extensions [3] is required and must be the last TBS field.
  ReturnErrorOnFailure(ReadElement(fields, ContextConstructed(3), extensions));
  VerifyOrReturnError(fields.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  ByteSpan extensions_body = extensions.value;
  ReturnErrorOnFailure(ReadElement(extensions_body, kASN1Tag_Sequence, extension_seq));
  VerifyOrReturnError(extensions_body.empty(), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  TLVType extensions_outer;
  ReturnErrorOnFailure(
      writer.StartContainer(ContextTag(kTag_Extensions), kTLVType_List, extensions_outer));
  ByteSpan list = extension_seq.value;
  while (!list.empty()) {
    ASN1Element extension;
    ReturnErrorOnFailure(ReadElement(list, kASN1Tag_Sequence, extension));
    ReturnErrorOnFailure(ReadExtension(extension, writer));
  }
  ReturnErrorOnFailure(writer.EndContainer(extensions_outer));

  // The leading unused-bits byte must be 0. The rest is the DER signature, which is converted to
  // raw form.
  VerifyOrReturnError(!signature.value.empty() && signature.value[0] == 0,
                      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  uint8_t raw[Crypto::kP256_ECDSA_Signature_Length_Raw];
  MutableByteSpan raw_span(raw);
  ReturnErrorOnFailure(Crypto::EcdsaAsn1SignatureToRaw(
      Crypto::kP256_FE_Length, signature.value.SubSpan(1), raw_span));
  ReturnErrorOnFailure(writer.Put(ContextTag(kTag_ECDSASignature), ByteSpan(raw)));
  ReturnErrorOnFailure(writer.EndContainer(outer));
  ReturnErrorOnFailure(writer.Finalize());
  chip_cert.reduce_size(writer.GetLengthWritten());
  return CHIP_NO_ERROR;
}

}  // namespace

// Splits seconds since 2000-01-01 into a civil UTC date. Worked example for epoch 0: days 10957, z
// 730425, era 4, doe 146037, yoe 399, doy 306, mp 10, so m is 1, d is 1 and the year is 399 + 1600
// + 1 = 2000.
CHIP_ERROR ChipEpochToASN1Time(uint32_t epoch_secs, ASN1UniversalTime& out) {
  const int64_t days = epoch_secs / 86400 + kChipEpochDaysSinceUnixEpoch;
  uint32_t rem = epoch_secs % 86400;
  // Civil date from days since 1970-01-01.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Years within the era, correcting for leap days every 4, 100 and 400 years (1460, 36524 and
  // 146096 days).
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year in the March-based count, hence + (m <= 2).
  out.Year = static_cast<uint16_t>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
  out.Month = static_cast<uint8_t>(m);
  out.Day = static_cast<uint8_t>(d);
  out.Hour = static_cast<uint8_t>(rem / 3600);
  out.Minute = static_cast<uint8_t>(rem / 60 % 60);
  out.Second = static_cast<uint8_t>(rem % 60);
  return CHIP_NO_ERROR;
}

// Validates the fields, then counts seconds since 2000-01-01. Dates before that, or past the
// 32-bit range, fail with CHIP_ERROR_UNSUPPORTED_CERT_FORMAT.
CHIP_ERROR ASN1ToChipEpochTime(const ASN1UniversalTime& t, uint32_t& epoch_secs) {
  // Allows February 29 here; the leap-year rule is checked on the next lines.
  static constexpr uint8_t kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  VerifyOrReturnError(t.Month >= 1 && t.Month <= 12 && t.Day >= 1 &&
                          t.Day <= kDaysInMonth[t.Month - 1] && t.Hour < 24 && t.Minute < 60 &&
                          t.Second < 60,
                      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  const bool leap = (t.Year % 4 == 0 && t.Year % 100 != 0) || t.Year % 400 == 0;
  VerifyOrReturnError(!(t.Month == 2 && t.Day == 29 && !leap), CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  const int64_t days = DaysFromCivil(t.Year, t.Month, t.Day) - kChipEpochDaysSinceUnixEpoch;
  // Example: 2000-01-02 00:00:01 gives days 1 and 86401 seconds.
  const int64_t secs = days * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
  VerifyOrReturnError(secs >= 0 && secs <= UINT32_MAX, CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  epoch_secs = static_cast<uint32_t>(secs);
  return CHIP_NO_ERROR;
}

// Returns the first attribute with the tag. Only WriteDN's Matter-ID branch sets mChipVal.
CHIP_ERROR ChipDN::GetMatterId(uint8_t tag, uint64_t& value) const {
  for (uint8_t i = 0; i < count; i++) {
    if (rdn[i].mTag == tag) {
      value = rdn[i].mChipVal;
      return CHIP_NO_ERROR;
    }
  }
  return CHIP_ERROR_NOT_FOUND;
}

CHIP_ERROR ConvertChipCertToX509Cert(ByteSpan chip_cert, MutableByteSpan& x509_cert) {
  return ConvertToX509(chip_cert, x509_cert, nullptr);
}

CHIP_ERROR ConvertX509CertToChipCert(ByteSpan x509_cert, MutableByteSpan& chip_cert) {
  // Caps the input at kMaxDERCertLength before the check buffer of the same size is allocated.
  VerifyOrReturnError(x509_cert.size() <= kMaxDERCertLength, CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(ConvertToChip(x509_cert, chip_cert));
  // Only what converts back to exactly these bytes is accepted: the signature covers them.
  Platform::ScopedMemoryBuffer<uint8_t> check;
  // The buffer is the input's size, so a re-encoding that comes out longer fails to convert, and
  // one with any byte difference fails the comparison.
  VerifyOrReturnError(check.Calloc(x509_cert.size()), CHIP_ERROR_NO_MEMORY);
  MutableByteSpan back(check.Get(), x509_cert.size());
  CHIP_ERROR err = ConvertToX509(chip_cert, back, nullptr);
  VerifyOrReturnError(err.IsSuccess() && back.data_equal(x509_cert),
                      CHIP_ERROR_UNSUPPORTED_CERT_FORMAT);
  return CHIP_NO_ERROR;
}

CHIP_ERROR DecodeChipCert(ByteSpan chip_cert, ChipCertificateData& cert_data) {
  // Resets the record first, because the extended-key-usage flags are OR-ed in during conversion
  // and must start empty.
  cert_data = ChipCertificateData();
  Platform::ScopedMemoryBuffer<uint8_t> der;
  // The DER is built only to fill the record and hash its TBS part, and it is freed on return.
  VerifyOrReturnError(der.Calloc(kMaxDERCertLength), CHIP_ERROR_NO_MEMORY);
  MutableByteSpan der_span(der.Get(), kMaxDERCertLength);
  return ConvertToX509(chip_cert, der_span, &cert_data);
}

CHIP_ERROR VerifyCertSignature(const ChipCertificateData& cert, const ChipCertificateData& signer) {
  // Checks cert's stored TBS hash and raw signature against the signer's public key.
  // DecodeChipCert fills all three fields.
  return signer.mPublicKey.ECDSA_validate_hash_signature(
      cert.mTBSHash, sizeof(cert.mTBSHash), cert.mSignature);
}

CHIP_ERROR ExtractPublicKeyFromChipCert(ByteSpan chip_cert, Crypto::P256PublicKey& public_key) {
  ChipCertificateData data;
  ReturnErrorOnFailure(DecodeChipCert(chip_cert, data));
  public_key = data.mPublicKey;
  return CHIP_NO_ERROR;
}

// Both the node ID and the fabric ID must be present in the subject DN. Either output pointer may
// be null to skip that value.
CHIP_ERROR ExtractNodeIdFabricIdFromOpCert(const ChipCertificateData& op_cert,
                                           NodeId* node_id,
                                           FabricId* fabric_id) {
  uint64_t node = 0;
  uint64_t fabric = 0;
  VerifyOrReturnError(op_cert.mSubjectDN.GetMatterId(kTag_MatterNodeId, node).IsSuccess() &&
                          op_cert.mSubjectDN.GetMatterId(kTag_MatterFabricId, fabric).IsSuccess(),
                      CHIP_ERROR_WRONG_CERT_DN);
  if (node_id != nullptr) {
    *node_id = node;
  }
  if (fabric_id != nullptr) {
    *fabric_id = fabric;
  }
  return CHIP_NO_ERROR;
}

}  // namespace Credentials
}  // namespace chip
