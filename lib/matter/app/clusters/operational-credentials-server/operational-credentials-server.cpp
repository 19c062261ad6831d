// The Operational Credentials cluster server: the fabrics and their certificates as attributes,
// device attestation (AttestationRequest, CertificateChainRequest) through the attestation
// credentials provider, and the commissioning steps that add or change a fabric under the
// fail-safe (CSRRequest, AddTrustedRootCertificate, AddNOC, UpdateNOC), plus UpdateFabricLabel
// and RemoveFabric.
#include <string.h>

#include "app-common/zap-generated/callback.h"
#include "app-common/zap-generated/cluster-objects.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/clusters/PluginInit.h"
#include "matter/app/clusters/access-control-server/access-control-server.h"
#include "matter/app/server/Server.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/Logging.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::OperationalCredentials;
using chip::Protocols::InteractionModel::Status;

namespace {

constexpr size_t kNonceLength = 32;
constexpr size_t kIpkLength = 16;
constexpr size_t kMaxCertificationDeclaration = 600;
constexpr size_t kMaxDerCertificate = 600;
constexpr size_t kMaxCsr = 255;
constexpr TLV::Tag kCertificationDeclarationTag = TLV::ContextTag(1);
constexpr TLV::Tag kAttestationNonceTag = TLV::ContextTag(2);
constexpr TLV::Tag kTimestampTag = TLV::ContextTag(3);
constexpr TLV::Tag kFirmwareInfoTag = TLV::ContextTag(4);
constexpr TLV::Tag kCsrTag = TLV::ContextTag(1);
constexpr TLV::Tag kCsrNonceTag = TLV::ContextTag(2);
// CASE authenticated tags as subjects.
constexpr uint64_t kCatMask = 0xFFFF'FFFF'0000'0000ULL;
constexpr uint64_t kCatPrefix = 0xFFFF'FFFD'0000'0000ULL;

// Each call fetches the fabric table from the server singleton; nothing is cached in this file, so
// every handler and read sees the table's current state.
FabricTable& Fabrics() { return Server::GetInstance().GetFabricTable(); }
FailSafeContext& FailSafe() { return Server::GetInstance().GetFailSafeContext(); }

// Builds an NOCResponse for the AddNOC, UpdateNOC, UpdateFabricLabel and RemoveFabric handlers;
// fabricIndex is filled in only when status is kOk, so callers pass 0 on every failure and that 0
// is never sent.
void SendNOCResponse(CommandHandler* command_obj,
                     const ConcreteCommandPath& path,
                     NodeOperationalCertStatusEnum status,
                     FabricIndex fabric_index,
                     const char* debug_text = nullptr) {
  Commands::NOCResponse::Type response;
  response.statusCode = status;
  if (status == NodeOperationalCertStatusEnum::kOk) {
    response.fabricIndex.SetValue(fabric_index);
  }
  // debugText stays absent unless a caller passes text; no caller in this file does, so responses
  // carry only status and, on success, the index.
  if (debug_text != nullptr) {
    response.debugText.SetValue(CharSpan(debug_text, strlen(debug_text)));
  }
  command_obj->AddResponse(path, response);
}

// Maps fabric-table errors from AddNOC and UpdateNOC to NOC statuses; any error not listed here,
// including an unexpected one, becomes kInvalidNOC.
NodeOperationalCertStatusEnum StatusFromFabricError(CHIP_ERROR err) {
  if (err == CHIP_ERROR_INVALID_PUBLIC_KEY) {
    return NodeOperationalCertStatusEnum::kInvalidPublicKey;
  }
  if (err == CHIP_ERROR_FABRIC_EXISTS) {
    return NodeOperationalCertStatusEnum::kFabricConflict;
  }
  if (err == CHIP_ERROR_NO_MEMORY) {
    return NodeOperationalCertStatusEnum::kTableFull;
  }
  if (err == CHIP_ERROR_WRONG_CERT_DN) {
    return NodeOperationalCertStatusEnum::kInvalidNodeOpId;
  }
  return NodeOperationalCertStatusEnum::kInvalidNOC;
}

// `elements` followed by the session's attestation challenge, signed with the attestation key.
CHIP_ERROR SignWithChallenge(ByteSpan elements, ByteSpan challenge, MutableByteSpan& signature) {
  Credentials::DeviceAttestationCredentialsProvider* dac =
      Credentials::GetDeviceAttestationCredentialsProvider();
  VerifyOrReturnError(dac != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // An empty challenge is refused with CHIP_ERROR_INCORRECT_STATE, which the AttestationRequest
  // and CSRRequest handlers turn into a Failure status.
  VerifyOrReturnError(!challenge.empty(), CHIP_ERROR_INCORRECT_STATE);
  Platform::ScopedMemoryBuffer<uint8_t> tbs;
  // The signed buffer is exactly elements plus challenge, so a 300-byte element block with a
  // 32-byte challenge needs 332 bytes; a failed allocation returns CHIP_ERROR_NO_MEMORY.
  VerifyOrReturnError(tbs.Alloc(elements.size() + challenge.size()), CHIP_ERROR_NO_MEMORY);
  memcpy(tbs.Get(), elements.data(), elements.size());
  memcpy(tbs.Get() + elements.size(), challenge.data(), challenge.size());
  return dac->SignWithDeviceAttestationKey(ByteSpan(tbs.Get(), elements.size() + challenge.size()),
                                           signature);
}

// Serves this cluster's computed attributes on the root endpoint only, reading everything live
// from the fabric table.
class OpCredsAttrAccess : public AttributeAccessInterface {
 public:
  OpCredsAttrAccess()
      : AttributeAccessInterface(Optional<EndpointId>(kRootEndpointId),
                                 Clusters::OperationalCredentials::Id) {}

  CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override {
    switch (path.mAttributeId) {
      case Attributes::NOCs::Id:
        return ReadNOCs(encoder);
      case Attributes::Fabrics::Id:
        return ReadFabrics(encoder);
      case Attributes::SupportedFabrics::Id:
        // The compile-time fabric limit is reported as a single byte.
        return encoder.Encode(static_cast<uint8_t>(FabricTable::kMaxFabrics));
      case Attributes::CommissionedFabrics::Id:
        return encoder.Encode(Fabrics().FabricCount());
      case Attributes::TrustedRootCertificates::Id:
        return ReadRoots(encoder);
      case Attributes::CurrentFabricIndex::Id:
        // Reports the fabric index of the session doing the read, not a value stored in the
        // cluster.
        return encoder.Encode(encoder.AccessingFabricIndex());
      // Attribute ids not listed here return success without encoding anything from this class.
      default:
        return CHIP_NO_ERROR;
    }
  }

 private:
  // In a fabric-filtered list read, only the entry whose fabric matches the reader's fabric is
  // emitted; an unfiltered read emits every fabric.
  static bool Shown(const AttributeValueEncoder::ListEncodeHelper& items, FabricIndex fabric) {
    return !items.IsFabricFiltered() || items.AccessingFabricIndex() == fabric;
  }

  static CHIP_ERROR ReadNOCs(AttributeValueEncoder& encoder) {
    return encoder.EncodeList([](const AttributeValueEncoder::ListEncodeHelper& items) {
      CHIP_ERROR err = CHIP_NO_ERROR;
      Fabrics().ForEachFabric([&](const FabricInfo& info) {
        // Once an error is recorded, the lambda returns at once for each remaining fabric, so the
        // first error is the one handed back to EncodeList.
        if (err != CHIP_NO_ERROR || !Shown(items, info.GetFabricIndex())) {
          return;
        }
        // Both certificate buffers live on the stack for one fabric at a time and are sized to the
        // largest CHIP certificate the fetch calls can return.
        uint8_t noc[Credentials::kMaxCHIPCertLength];
        uint8_t icac[Credentials::kMaxCHIPCertLength];
        MutableByteSpan noc_span(noc);
        MutableByteSpan icac_span(icac);
        // The ICAC is fetched only if the NOC fetch succeeded, so a missing NOC stops the list
        // with that error.
        err = Fabrics().FetchNOCCert(info.GetFabricIndex(), noc_span);
        if (err == CHIP_NO_ERROR) {
          err = Fabrics().FetchICACert(info.GetFabricIndex(), icac_span);
        }
        if (err == CHIP_NO_ERROR) {
          Structs::NOCStruct::Type item;
          item.noc = noc_span;
          // A fabric without an intermediate certificate comes back as an empty span and is
          // encoded as a null icac rather than an empty byte string.
          if (icac_span.empty()) {
            item.icac.SetNull();
          } else {
            item.icac.SetNonNull(ByteSpan(icac_span));
          }
          item.fabricIndex = info.GetFabricIndex();
          err = items.Encode(item);
        }
      });
      return err;
    });
  }

  static CHIP_ERROR ReadFabrics(AttributeValueEncoder& encoder) {
    return encoder.EncodeList([](const AttributeValueEncoder::ListEncodeHelper& items) {
      CHIP_ERROR err = CHIP_NO_ERROR;
      Fabrics().ForEachFabric([&](const FabricInfo& info) {
        // Same first-error and fabric-filter rules as the NOCs list; every field comes from the
        // in-memory FabricInfo, so no certificate fetch is needed.
        if (err != CHIP_NO_ERROR || !Shown(items, info.GetFabricIndex())) {
          return;
        }
        Structs::FabricDescriptorStruct::Type item;
        item.rootPublicKey = info.GetRootPubkey().Span();
        item.vendorID = info.GetVendorId();
        item.fabricID = info.GetFabricId();
        item.nodeID = info.GetNodeId();
        item.label = info.GetFabricLabel();
        item.fabricIndex = info.GetFabricIndex();
        err = items.Encode(item);
      });
      return err;
    });
  }

  static CHIP_ERROR ReadRoots(AttributeValueEncoder& encoder) {
    return encoder.EncodeList([](const AttributeValueEncoder::ListEncodeHelper& items) {
      CHIP_ERROR err = CHIP_NO_ERROR;
      Fabrics().ForEachFabric([&](const FabricInfo& info) {
        // Unlike the NOCs and Fabrics lists, roots are not passed through Shown, so a
        // fabric-filtered read still lists the root certificate of every fabric.
        if (err != CHIP_NO_ERROR) {
          return;
        }
        uint8_t rcac[Credentials::kMaxCHIPCertLength];
        MutableByteSpan span(rcac);
        err = Fabrics().FetchRootCert(info.GetFabricIndex(), span);
        if (err == CHIP_NO_ERROR) {
          err = items.Encode(ByteSpan(span));
        }
      });
      return err;
    });
  }
};

// The one accessor instance, registered with the attribute-access registry when the plugin
// initialises.
OpCredsAttrAccess gAttrAccess;

}  // namespace

void MatterOperationalCredentialsPluginServerInitCallback() {
  AttributeAccessInterfaceRegistry::Instance().Register(&gAttrAccess);
}

bool emberAfOperationalCredentialsClusterAttestationRequestCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::AttestationRequest::DecodableType& data) {
  // The attestation nonce must be exactly 32 bytes; any other length is answered with
  // InvalidCommand before anything is allocated.
  if (data.attestationNonce.size() != kNonceLength) {
    command_obj->AddStatus(path, Status::InvalidCommand);
    return true;
  }
  Credentials::DeviceAttestationCredentialsProvider* dac =
      Credentials::GetDeviceAttestationCredentialsProvider();
  Platform::ScopedMemoryBuffer<uint8_t> cd;
  Platform::ScopedMemoryBuffer<uint8_t> elements;
  // 600 + 32 + 32 gives a 664-byte element buffer; if the encoded structure does not fit, the
  // writer fails and the command answers Failure.
  const size_t elements_size = kMaxCertificationDeclaration + kNonceLength + 32;
  // A missing attestation provider is reported the same way as a failed allocation, as
  // ResourceExhausted.
  if (dac == nullptr || !cd.Alloc(kMaxCertificationDeclaration) || !elements.Alloc(elements_size)) {
    command_obj->AddStatus(path, Status::ResourceExhausted);
    return true;
  }
  MutableByteSpan cd_span(cd.Get(), kMaxCertificationDeclaration);
  uint8_t firmware[64];
  MutableByteSpan firmware_span(firmware);
  // The firmware information is requested only after the certification declaration was read
  // successfully; each later step runs only while err is still CHIP_NO_ERROR.
  CHIP_ERROR err = dac->GetCertificationDeclaration(cd_span);
  if (err == CHIP_NO_ERROR) {
    err = dac->GetFirmwareInformation(firmware_span);
  }
  TLV::TLVWriter writer;
  writer.Init(elements.Get(), elements_size);
  TLV::TLVType outer;
  if (err == CHIP_NO_ERROR) {
    err = writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
  }
  if (err == CHIP_NO_ERROR) {
    err = writer.Put(kCertificationDeclarationTag, ByteSpan(cd_span));
  }
  if (err == CHIP_NO_ERROR) {
    err = writer.Put(kAttestationNonceTag, data.attestationNonce);
  }
  if (err == CHIP_NO_ERROR) {
    err = writer.Put(kTimestampTag, static_cast<uint32_t>(0));
  }
  // The firmware element is optional and is left out when the provider returns an empty span.
  if (err == CHIP_NO_ERROR && !firmware_span.empty()) {
    err = writer.Put(kFirmwareInfoTag, ByteSpan(firmware_span));
  }
  if (err == CHIP_NO_ERROR) {
    err = writer.EndContainer(outer);
  }
  uint8_t signature[Crypto::kP256_ECDSA_Signature_Length_Raw];
  MutableByteSpan signature_span(signature);
  // The span takes the writer's byte count even after an error, but it is signed and sent only
  // when every encoding step succeeded.
  const ByteSpan elements_span(elements.Get(), writer.GetLengthWritten());
  if (err == CHIP_NO_ERROR) {
    // The signature covers the encoded elements followed by the session's attestation challenge,
    // binding the response to this secure session.
    err = SignWithChallenge(elements_span, command_obj->GetAttestationChallenge(), signature_span);
  }
  if (err != CHIP_NO_ERROR) {
    ChipLogError(Zcl, "AttestationRequest failed: %s", err.Format());
    command_obj->AddStatus(path, Status::Failure);
    return true;
  }
  Commands::AttestationResponse::Type response;
  response.attestationElements = elements_span;
  response.attestationSignature = signature_span;
  command_obj->AddResponse(path, response);
  return true;
}

bool emberAfOperationalCredentialsClusterCertificateChainRequestCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::CertificateChainRequest::DecodableType& data) {
  Credentials::DeviceAttestationCredentialsProvider* dac =
      Credentials::GetDeviceAttestationCredentialsProvider();
  if (dac == nullptr) {
    command_obj->AddStatus(path, Status::Failure);
    return true;
  }
  Platform::ScopedMemoryBuffer<uint8_t> cert;
  if (!cert.Alloc(kMaxDerCertificate)) {
    command_obj->AddStatus(path, Status::ResourceExhausted);
    return true;
  }
  MutableByteSpan span(cert.Get(), kMaxDerCertificate);
  CHIP_ERROR err;
  // Only the DAC and PAI certificate types are served; any other value is answered with
  // InvalidCommand.
  if (data.certificateType == CertificateChainTypeEnum::kDACCertificate) {
    err = dac->GetDeviceAttestationCert(span);
  } else if (data.certificateType == CertificateChainTypeEnum::kPAICertificate) {
    err = dac->GetProductAttestationIntermediateCert(span);
  } else {
    command_obj->AddStatus(path, Status::InvalidCommand);
    return true;
  }
  if (err != CHIP_NO_ERROR) {
    ChipLogError(Zcl, "CertificateChainRequest failed: %s", err.Format());
    command_obj->AddStatus(path, Status::Failure);
    return true;
  }
  Commands::CertificateChainResponse::Type response;
  response.certificate = span;
  command_obj->AddResponse(path, response);
  return true;
}

bool emberAfOperationalCredentialsClusterCSRRequestCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::CSRRequest::DecodableType& data) {
  const FabricIndex accessing = command_obj->GetAccessingFabricIndex();
  // CSRRequest needs a fail-safe armed by the accessing fabric; otherwise FailsafeRequired is
  // returned before the nonce is checked.
  if (!FailSafe().IsFailSafeArmed(accessing)) {
    command_obj->AddStatus(path, Status::FailsafeRequired);
    return true;
  }
  if (data.CSRNonce.size() != kNonceLength) {
    command_obj->AddStatus(path, Status::InvalidCommand);
    return true;
  }
  // Once AddNOC or UpdateNOC has run under the current fail-safe, a new CSR is refused with
  // ConstraintError.
  if (FailSafe().NocCommandHasBeenInvoked()) {
    command_obj->AddStatus(path, Status::ConstraintError);
    return true;
  }
  // An absent isForUpdateNOC field counts as false, meaning the CSR is for a new fabric.
  const bool for_update = data.isForUpdateNOC.HasValue() && data.isForUpdateNOC.Value();
  // A CSR for UpdateNOC only makes sense for a fabric that already exists, so an accessing index
  // with no fabric gets InvalidCommand.
  if (for_update && Fabrics().FindFabricWithIndex(accessing) == nullptr) {
    command_obj->AddStatus(path, Status::InvalidCommand);
    return true;
  }
  uint8_t csr[kMaxCsr];
  MutableByteSpan csr_span(csr);
  // For an update the pending key is tied to the accessing fabric; for a new fabric no index is
  // given. The CSR is written into the 255-byte stack buffer.
  CHIP_ERROR err = Fabrics().AllocatePendingOperationalKey(
      for_update ? Optional<FabricIndex>(accessing) : Optional<FabricIndex>(), csr_span);
  // 255 + 32 + 16 gives 303 bytes for the CSR, the nonce and the TLV overhead of the two-field
  // structure.
  uint8_t elements[kMaxCsr + kNonceLength + 16];
  TLV::TLVWriter writer;
  writer.Init(elements, sizeof(elements));
  TLV::TLVType outer;
  if (err == CHIP_NO_ERROR) {
    err = writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
  }
  if (err == CHIP_NO_ERROR) {
    err = writer.Put(kCsrTag, ByteSpan(csr_span));
  }
  if (err == CHIP_NO_ERROR) {
    err = writer.Put(kCsrNonceTag, data.CSRNonce);
  }
  if (err == CHIP_NO_ERROR) {
    err = writer.EndContainer(outer);
  }
  uint8_t signature[Crypto::kP256_ECDSA_Signature_Length_Raw];
  MutableByteSpan signature_span(signature);
  const ByteSpan elements_span(elements, writer.GetLengthWritten());
  if (err == CHIP_NO_ERROR) {
    err = SignWithChallenge(elements_span, command_obj->GetAttestationChallenge(), signature_span);
  }
  if (err != CHIP_NO_ERROR) {
    ChipLogError(Zcl, "CSRRequest failed: %s", err.Format());
    // Only CHIP_ERROR_NO_MEMORY maps to ResourceExhausted; every other failure, including a
    // signing failure, is a plain Failure.
    command_obj->AddStatus(
        path, err == CHIP_ERROR_NO_MEMORY ? Status::ResourceExhausted : Status::Failure);
    return true;
  }
  // Recorded only after success: AddNOC later refuses when this flag is set and UpdateNOC requires
  // it, so a CSR fixes which of the two may follow.
  FailSafe().SetCsrRequestForUpdateNoc(for_update);
  Commands::CSRResponse::Type response;
  response.NOCSRElements = elements_span;
  response.attestationSignature = signature_span;
  command_obj->AddResponse(path, response);
  return true;
}

bool emberAfOperationalCredentialsClusterAddTrustedRootCertificateCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::AddTrustedRootCertificate::DecodableType& data) {
  if (!FailSafe().IsFailSafeArmed(command_obj->GetAccessingFabricIndex())) {
    command_obj->AddStatus(path, Status::FailsafeRequired);
    return true;
  }
  // A root may be added once per fail-safe, and never after a NOC command has run; a repeat gets
  // ConstraintError.
  if (FailSafe().AddTrustedRootCertHasBeenInvoked() || FailSafe().NocCommandHasBeenInvoked()) {
    command_obj->AddStatus(path, Status::ConstraintError);
    return true;
  }
  const CHIP_ERROR err = Fabrics().AddNewPendingTrustedRootCert(data.rootCACertificate);
  if (err != CHIP_NO_ERROR) {
    ChipLogError(Zcl, "AddTrustedRootCertificate refused: %s", err.Format());
    // Out of memory becomes ResourceExhausted; any other rejection of the certificate becomes
    // InvalidCommand.
    command_obj->AddStatus(
        path, err == CHIP_ERROR_NO_MEMORY ? Status::ResourceExhausted : Status::InvalidCommand);
    return true;
  }
  // Marking the root as added is what lets AddNOC get past its kInvalidNOC check and what blocks
  // UpdateNOC in this fail-safe.
  FailSafe().SetAddTrustedRootCertInvoked();
  command_obj->AddStatus(path, Status::Success);
  return true;
}

bool emberAfOperationalCredentialsClusterAddNOCCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::AddNOC::DecodableType& data) {
  Server& server = Server::GetInstance();
  if (!FailSafe().IsFailSafeArmed(command_obj->GetAccessingFabricIndex())) {
    command_obj->AddStatus(path, Status::FailsafeRequired);
    return true;
  }
  // AddNOC is refused after any earlier NOC command and after a CSR that was requested for
  // UpdateNOC.
  if (FailSafe().NocCommandHasBeenInvoked() || FailSafe().IsCsrRequestForUpdateNoc()) {
    command_obj->AddStatus(path, Status::ConstraintError);
    return true;
  }
  // A wrong-length IPK fails with a plain ConstraintError status rather than an NOCResponse.
  if (data.IPKValue.size() != kIpkLength) {
    command_obj->AddStatus(path, Status::ConstraintError);
    return true;
  }
  // Without a prior AddTrustedRootCertificate the NOC cannot be chained to a root, so the answer
  // is kInvalidNOC.
  if (!FailSafe().AddTrustedRootCertHasBeenInvoked()) {
    SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kInvalidNOC, 0);
    return true;
  }
  // The operational key must have come from an earlier CSRRequest; without it the answer is
  // kMissingCsr.
  if (!Fabrics().HasPendingOperationalKey()) {
    SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kMissingCsr, 0);
    return true;
  }
  const NodeId admin = data.caseAdminSubject;
  // A CAT subject passes when its upper 32 bits equal kCatPrefix and its low 16 bits are non-zero:
  // kCatPrefix | 0x0001 passes, while kCatPrefix alone fails.
  const bool admin_ok =
      IsOperationalNodeId(admin) || ((admin & kCatMask) == kCatPrefix && (admin & 0xFFFF) != 0);
  if (!admin_ok) {
    SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kInvalidAdminSubject, 0);
    return true;
  }
  FabricIndex new_index = kUndefinedFabricIndex;
  // A missing ICAC is passed to the fabric table as an empty span.
  const ByteSpan icac = data.ICACValue.HasValue() ? data.ICACValue.Value() : ByteSpan();
  CHIP_ERROR err = Fabrics().AddNewPendingFabricWithOperationalKeystore(
      data.NOCValue, icac, static_cast<uint16_t>(data.adminVendorId), &new_index);
  if (err != CHIP_NO_ERROR) {
    ChipLogError(Zcl, "AddNOC refused: %s", err.Format());
    SendNOCResponse(command_obj, path, StatusFromFabricError(err), 0);
    return true;
  }
  // The fabric's identity protection key, and its first administrator.
  Credentials::GroupDataProvider::KeySet ipk;
  ipk.keyset_id = Credentials::GroupDataProvider::kIdentityProtectionKeySetId;
  ipk.policy = Credentials::GroupDataProvider::SecurityPolicy::kTrustFirst;
  ipk.num_keys_used = 1;
  memcpy(ipk.epoch_keys[0].key, data.IPKValue.data(), kIpkLength);
  // The IPK is stored as the single key of the identity-protection key set for the new fabric
  // index.
  err = server.GetGroupDataProvider()->SetKeySet(new_index, ipk);
  // The stack copy of the key is wiped whether or not SetKeySet succeeded.
  Crypto::ClearSecretData(&ipk, sizeof(ipk));
  Access::AccessControl::Entry entry;
  entry.fabric_index = new_index;
  entry.privilege = Access::AccessControl::EntryPrivilege::kAdminister;
  entry.auth_mode = Access::AccessControl::EntryAuthMode::kCase;
  entry.subjects[0] = admin;
  entry.subject_count = 1;
  // The admin ACL entry replaces any entries for the new index, but only if the key set was
  // stored.
  if (err == CHIP_NO_ERROR) {
    err = server.GetAccessControl().ReplaceEntries(
        new_index, Span<const Access::AccessControl::Entry>(&entry, 1));
  }
  if (err != CHIP_NO_ERROR) {
    ChipLogError(Zcl, "AddNOC failed: %s", err.Format());
    // Any failure after the pending fabric exists rolls back the fabric, its key sets and its ACL
    // entries, and is reported as kTableFull whatever the cause.
    Fabrics().RevertPendingFabricData();
    (void)server.GetGroupDataProvider()->RemoveFabric(new_index);
    (void)server.GetAccessControl().RemoveFabric(new_index);
    SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kTableFull, 0);
    return true;
  }
  Clusters::AccessControl::LogEntryChanged(command_obj->GetSubjectDescriptor(),
                                           new_index,
                                           Clusters::AccessControl::EntryChangeType::kAdded,
                                           &entry);
  // Recording the new index under the fail-safe blocks further CSR, root and NOC commands until
  // this fail-safe ends.
  FailSafe().SetAddNocCommandInvoked(new_index);
  ChipLogProgress(Zcl, "Fabric 0x%x added, pending commissioning complete", new_index);
  SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kOk, new_index);
  return true;
}

bool emberAfOperationalCredentialsClusterUpdateNOCCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::UpdateNOC::DecodableType& data) {
  const FabricIndex fabric = command_obj->GetAccessingFabricIndex();
  if (!FailSafe().IsFailSafeArmed(fabric)) {
    command_obj->AddStatus(path, Status::FailsafeRequired);
    return true;
  }
  // UpdateNOC needs a CSR made for update, no root added and no earlier NOC command under this
  // fail-safe; otherwise ConstraintError.
  if (FailSafe().NocCommandHasBeenInvoked() || FailSafe().AddTrustedRootCertHasBeenInvoked() ||
      !FailSafe().IsCsrRequestForUpdateNoc()) {
    command_obj->AddStatus(path, Status::ConstraintError);
    return true;
  }
  // The fabric to update is always the accessing session's own fabric.
  if (Fabrics().FindFabricWithIndex(fabric) == nullptr) {
    SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kInvalidFabricIndex, 0);
    return true;
  }
  const ByteSpan icac = data.ICACValue.HasValue() ? data.ICACValue.Value() : ByteSpan();
  const CHIP_ERROR err =
      Fabrics().UpdatePendingFabricWithOperationalKeystore(fabric, data.NOCValue, icac);
  if (err != CHIP_NO_ERROR) {
    SendNOCResponse(command_obj, path, StatusFromFabricError(err), 0);
    return true;
  }
  // Like AddNOC, this marks a NOC command as done, so no second CSR or NOC command is accepted in
  // this fail-safe.
  FailSafe().SetUpdateNocCommandInvoked();
  SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kOk, fabric);
  return true;
}

bool emberAfOperationalCredentialsClusterUpdateFabricLabelCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::UpdateFabricLabel::DecodableType& data) {
  const FabricIndex fabric = command_obj->GetAccessingFabricIndex();
  // An over-long label is a ConstraintError status, checked before the fabric lookup.
  if (data.label.size() > FabricInfo::kFabricLabelMaxLengthInBytes) {
    command_obj->AddStatus(path, Status::ConstraintError);
    return true;
  }
  if (Fabrics().FindFabricWithIndex(fabric) == nullptr) {
    SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kInvalidFabricIndex, 0);
    return true;
  }
  bool conflict = false;
  Fabrics().ForEachFabric([&](const FabricInfo& info) {
    // Only another fabric with the same non-empty label conflicts: re-applying a fabric's own
    // label, or setting an empty label on several fabrics, is allowed.
    conflict |= info.GetFabricIndex() != fabric && !data.label.empty() &&
                info.GetFabricLabel().data_equal(data.label);
  });
  if (conflict) {
    SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kLabelConflict, 0);
    return true;
  }
  // A storage failure here is reported as a plain Failure status, not as an NOCResponse.
  if (Fabrics().SetFabricLabel(fabric, data.label) != CHIP_NO_ERROR) {
    command_obj->AddStatus(path, Status::Failure);
    return true;
  }
  SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kOk, fabric);
  return true;
}

bool emberAfOperationalCredentialsClusterRemoveFabricCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::RemoveFabric::DecodableType& data) {
  // An invalid index never reaches Delete and is turned into CHIP_ERROR_NOT_FOUND; that and any
  // error from Delete are reported as kInvalidFabricIndex.
  const CHIP_ERROR err = IsValidFabricIndex(data.fabricIndex) ? Fabrics().Delete(data.fabricIndex)
                                                              : CHIP_ERROR_NOT_FOUND;
  if (err != CHIP_NO_ERROR) {
    SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kInvalidFabricIndex, 0);
    return true;
  }
  // On success the response echoes the removed fabric's index, which may be the requester's own
  // fabric.
  SendNOCResponse(command_obj, path, NodeOperationalCertStatusEnum::kOk, data.fabricIndex);
  return true;
}
