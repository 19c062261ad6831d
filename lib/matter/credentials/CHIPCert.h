/// Matter operational certificates: the compact Matter TLV form the stack stores and exchanges,
/// and its X.509 DER equivalent, over which the signature is computed. As the Matter SDK names it
/// (chip::Credentials).
///
/// Matter TLV certificate: an anonymous structure of serial number [1] (octet string, the DER
/// INTEGER's content), signature algorithm [2] (1: ECDSA with SHA-256), issuer [3] and subject [6]
/// (lists of distinguished-name attributes), not-before [4] and not-after [5] (seconds since
/// 2000-01-01 UTC, not-after 0: no expiry), public-key algorithm [7] (1: EC), curve [8] (1:
/// P-256), public key [9] (65 bytes), extensions [10] (list: basic constraints [1], key usage [2],
/// extended key usage [3], subject key id [4], authority key id [5], any other extension as its
/// DER [6]) and the raw signature [11] (64 bytes). Distinguished-name attributes are context
/// tagged: 1..16 the X.520 strings (common name ... domain component; 0x80 | tag for a
/// PrintableString), 17..22 the Matter identifiers (node id, firmware-signing id, ICA id, root CA
/// id, fabric id: 64-bit; CASE authenticated tag: 32-bit), written in X.509 as upper-case hex
/// UTF8Strings.
///
/// Both conversions decode outside input strictly; a DER certificate that would not convert back
/// to the same bytes (another algorithm, a non-canonical encoding, a name attribute Matter has no
/// tag for) is refused with CHIP_ERROR_UNSUPPORTED_CERT_FORMAT, malformed TLV with the TLV
/// reader's errors, malformed DER with the ASN.1 errors. One thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip {

using NodeId = uint64_t;
using FabricId = uint64_t;

namespace Credentials {

constexpr size_t kMaxCHIPCertLength = 400;
constexpr size_t kMaxDERCertLength = 600;
constexpr size_t kMaxChipDNAttributes = 5;
constexpr uint32_t kNullCertTime = 0;

/// Context tags of the distinguished-name attributes.
enum ChipDNTag : uint8_t {
  kTag_CommonName = 1,
  kTag_DomainComponent = 16,
  kTag_MatterNodeId = 17,
  kTag_MatterFirmwareSigningId = 18,
  kTag_MatterICACId = 19,
  kTag_MatterRCACId = 20,
  kTag_MatterFabricId = 21,
  kTag_MatterCASEAuthTag = 22,
  kTag_PrintableStringFlag = 0x80,
};

/// Key usage flags (bit 0: digital signature ... bit 8: decipher only).
enum class KeyUsageFlags : uint16_t {
  kDigitalSignature = 0x0001,
  kNonRepudiation = 0x0002,
  kKeyEncipherment = 0x0004,
  kDataEncipherment = 0x0008,
  kKeyAgreement = 0x0010,
  kKeyCertSign = 0x0020,
  kCRLSign = 0x0040,
  kEncipherOnly = 0x0080,
  kDecipherOnly = 0x0100,
};

/// Extended key usage purposes as a bit set (bit n-1 for purpose n of the TLV form).
enum class KeyPurposeFlags : uint8_t {
  kServerAuth = 0x01,
  kClientAuth = 0x02,
  kCodeSigning = 0x04,
  kEmailProtection = 0x08,
  kTimeStamping = 0x10,
  kOCSPSigning = 0x20,
};

struct ChipRDN {
  uint8_t mTag = 0;       // ChipDNTag, with kTag_PrintableStringFlag for PrintableStrings
  uint64_t mChipVal = 0;  // Matter identifiers
  CharSpan mString;       // X.520 strings (into the certificate's buffer)
};

struct ChipDN {
  ChipRDN rdn[kMaxChipDNAttributes];
  uint8_t count = 0;
  /// The value of a Matter identifier attribute; CHIP_ERROR_NOT_FOUND if absent.
  CHIP_ERROR GetMatterId(uint8_t tag, uint64_t& value) const;
};

/// What the stack needs of a decoded certificate. Spans point into the certificate's TLV buffer,
/// which must outlive the data.
struct ChipCertificateData {
  ByteSpan mSerialNumber;
  ChipDN mIssuerDN;
  ChipDN mSubjectDN;
  uint32_t mNotBeforeTime = 0;
  uint32_t mNotAfterTime = 0;
  Crypto::P256PublicKey mPublicKey;
  bool mIsCA = false;
  bool mHasPathLenConstraint = false;
  uint8_t mPathLenConstraint = 0;
  uint16_t mKeyUsageFlags = 0;
  uint8_t mKeyPurposeFlags = 0;
  ByteSpan mSubjectKeyId;
  ByteSpan mAuthKeyId;
  Crypto::P256ECDSASignature mSignature;
  uint8_t mTBSHash[Crypto::kSHA256_Hash_Length] = {};
};

/// Matter TLV to X.509 DER; `x509_cert` is shrunk to the DER's length.
CHIP_ERROR ConvertChipCertToX509Cert(ByteSpan chip_cert, MutableByteSpan& x509_cert);
/// X.509 DER to Matter TLV; `chip_cert` is shrunk to the TLV's length. The result converts back
/// to exactly the input (checked).
CHIP_ERROR ConvertX509CertToChipCert(ByteSpan x509_cert, MutableByteSpan& chip_cert);
/// Decodes a TLV certificate (with the SHA-256 of its DER to-be-signed part).
CHIP_ERROR DecodeChipCert(ByteSpan chip_cert, ChipCertificateData& cert_data);
/// Checks `cert`'s signature with `signer`'s public key (CHIP_ERROR_INVALID_SIGNATURE if it
/// does not verify).
CHIP_ERROR VerifyCertSignature(const ChipCertificateData& cert, const ChipCertificateData& signer);
CHIP_ERROR ExtractPublicKeyFromChipCert(ByteSpan chip_cert, Crypto::P256PublicKey& public_key);
/// Node id and fabric id of an operational certificate's subject (CHIP_ERROR_WRONG_CERT_DN if
/// either is missing).
CHIP_ERROR ExtractNodeIdFabricIdFromOpCert(const ChipCertificateData& op_cert,
                                           NodeId* node_id,
                                           FabricId* fabric_id);

/// Seconds since 2000-01-01 UTC <-> calendar time (UTC).
struct ASN1UniversalTime {
  uint16_t Year = 0;
  uint8_t Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};
CHIP_ERROR ChipEpochToASN1Time(uint32_t epoch_secs, ASN1UniversalTime& out);
CHIP_ERROR ASN1ToChipEpochTime(const ASN1UniversalTime& time, uint32_t& epoch_secs);

}  // namespace Credentials
}  // namespace chip
