/*
 * Keeps the committed fabrics in mStates and at most one pending addition or update in
 * mPendingFabric, and persists two records: each fabric's vendor id and label as TLV under a
 * per-index key, and one list of the live indices plus the next index to hand out. Certificates
 * and operational keys stay in mOpCertStore and mOperationalKeystore; the table reads them, checks
 * each chain with VerifyCredentials, and forwards commit and revert to both stores. A new fabric
 * needs a pending keypair (AllocatePendingOperationalKey) and a pending root
 * (AddNewPendingTrustedRootCert) before AddNewPendingFabricWithOperationalKeystore, while an
 * existing one goes through UpdatePendingFabricWithOperationalKeystore; either ends in
 * CommitPendingFabricData or RevertPendingFabricData. Init rebuilds the table by verifying every
 * stored chain again, and delegates kept in an intrusive singly linked list hear of commits,
 * updates and removals.
 */
#include "matter/credentials/FabricTable.h"

#include "matter/core/BufferReader.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/DefaultStorageKeyAllocator.h"
#include "matter/core/Logging.h"
#include "matter/tlv/TLV.h"

namespace chip {

using Credentials::ChipCertificateData;
using Credentials::OperationalCertificateStore;
using CertChainElement = OperationalCertificateStore::CertChainElement;

namespace {

// Layout of the index-info record: a structure holding the next index at [0] and an array of the
// committed indices at [1].
constexpr TLV::Tag kNextIndexTag = TLV::ContextTag(0);
constexpr TLV::Tag kIndicesTag = TLV::ContextTag(1);
// Layout of the metadata record: vendor id at [0] and label at [1]. These tag numbers overlap the
// index-info tags, which is harmless because they live in a different structure.
constexpr TLV::Tag kVendorIdTag = TLV::ContextTag(0);
constexpr TLV::Tag kFabricLabelTag = TLV::ContextTag(1);
// HKDF info string. Only its characters are fed to HKDF, because the call passes sizeof minus one
// and so drops the terminating NUL.
constexpr char kCompressedFabricInfo[] = "CompressedFabric";
// Both records are written into and read back through fixed buffers of these sizes. Raising
// kMaxFabrics or the label limit therefore requires the encodings to still fit in 64 bytes.
constexpr size_t kIndexInfoSize = 64;
constexpr size_t kMetadataSize = 64;

// A decoded certificate with its TLV kept alive beside it.
struct DecodedCert {
  // The spans inside data point into tlv of this same object, so data is valid only while this
  // object lives and stays in place.
  ChipCertificateData data;
  uint8_t tlv[Credentials::kMaxCHIPCertLength];
  size_t length = 0;

  // Copies the caller's bytes into tlv before decoding, so the decoded spans no longer depend on
  // the caller's buffer. An empty input, or one longer than kMaxCHIPCertLength (400 bytes), fails
  // with CHIP_ERROR_INVALID_ARGUMENT before anything is decoded.
  CHIP_ERROR Decode(const ByteSpan& cert) {
    VerifyOrReturnError(!cert.empty() && cert.size() <= sizeof(tlv), CHIP_ERROR_INVALID_ARGUMENT);
    memcpy(tlv, cert.data(), cert.size());
    length = cert.size();
    return Credentials::DecodeChipCert(ByteSpan(tlv, length), data);
  }
};

// Returns the Matter identifier stored under tag in dn, or fallback when GetMatterId reports any
// error, for example when the attribute is absent.
uint64_t MatterIdOr(const Credentials::ChipDN& dn, uint8_t tag, uint64_t fallback) {
  uint64_t value = 0;
  return dn.GetMatterId(tag, value) == CHIP_NO_ERROR ? value : fallback;
}

}  // namespace

// ---- verification
// --------------------------------------------------------------------------------

CHIP_ERROR FabricTable::GenerateCompressedFabricId(const Crypto::P256PublicKey& root_key,
                                                   FabricId fabric_id,
                                                   CompressedFabricId& out) {
  // The salt is the fabric id as 8 big-endian bytes; for example, fabric id 0x0000000100000002
  // gives 00 00 00 01 00 00 00 02.
  uint8_t salt[8];
  Encoding::BigEndian::Put32(salt, static_cast<uint32_t>(fabric_id >> 32));
  Encoding::BigEndian::Put32(salt + 4, static_cast<uint32_t>(fabric_id));
  // Eight bytes of HKDF output become the 64-bit compressed id.
  uint8_t compressed[8];
  Crypto::HKDF_sha hkdf;
  // The key without its uncompressed-point prefix byte.
  ReturnErrorOnFailure(hkdf.HKDF_SHA256(root_key.ConstBytes() + 1,
                                        Crypto::kP256_PublicKey_Length - 1,
                                        salt,
                                        sizeof(salt),
                                        reinterpret_cast<const uint8_t*>(kCompressedFabricInfo),
                                        sizeof(kCompressedFabricInfo) - 1,
                                        compressed,
                                        sizeof(compressed)));
  // Reads the 8 output bytes as one big-endian 64-bit value, high word first.
  out = (static_cast<uint64_t>(Encoding::BigEndian::Get32(compressed)) << 32) |
        Encoding::BigEndian::Get32(compressed + 4);
  return CHIP_NO_ERROR;
}

// Checks the chain from the root down. The RCAC must be a CA and carry a valid self-signature. An
// ICAC, if present, must be a CA signed by the root. The NOC must not be a CA and must be signed
// by the ICAC, or by the root when there is no ICAC. The NOC subject must then carry an
// operational node id and a valid fabric id. The output parameters are written only when every
// check passes.
CHIP_ERROR FabricTable::VerifyCredentials(const ByteSpan& noc,
                                          const ByteSpan& icac,
                                          const ByteSpan& rcac,
                                          NodeId& out_node_id,
                                          FabricId& out_fabric_id,
                                          Crypto::P256PublicKey& out_root_key,
                                          Crypto::P256PublicKey& out_noc_key) {
  // Three decoded certificates are too much for the stack: they live on the heap while checked.
  Platform::ScopedMemoryBuffer<DecodedCert> certs;
  // The three decoded certificates sit in one heap block; index 1 stays unused when icac is empty.
  VerifyOrReturnError(certs.Alloc(3), CHIP_ERROR_NO_MEMORY);
  DecodedCert& root = certs[0];
  DecodedCert& intermediate = certs[1];
  DecodedCert& leaf = certs[2];

  ReturnErrorOnFailure(root.Decode(rcac));
  VerifyOrReturnError(root.data.mIsCA, CHIP_ERROR_CERT_NOT_TRUSTED);
  // Any failure from the signature check, not only a bad signature, is reported as
  // CHIP_ERROR_CERT_NOT_TRUSTED.
  VerifyOrReturnError(Credentials::VerifyCertSignature(root.data, root.data) == CHIP_NO_ERROR,
                      CHIP_ERROR_CERT_NOT_TRUSTED);
  // The issuer of the NOC starts as the root and moves to the intermediate only when an ICAC is
  // supplied.
  const DecodedCert* issuer = &root;
  if (!icac.empty()) {
    ReturnErrorOnFailure(intermediate.Decode(icac));
    VerifyOrReturnError(intermediate.data.mIsCA, CHIP_ERROR_CERT_NOT_TRUSTED);
    VerifyOrReturnError(
        Credentials::VerifyCertSignature(intermediate.data, root.data) == CHIP_NO_ERROR,
        CHIP_ERROR_CERT_NOT_TRUSTED);
    issuer = &intermediate;
  }
  ReturnErrorOnFailure(leaf.Decode(noc));
  // A NOC marked as a CA is refused even when its signature is valid.
  VerifyOrReturnError(!leaf.data.mIsCA, CHIP_ERROR_CERT_NOT_TRUSTED);
  VerifyOrReturnError(Credentials::VerifyCertSignature(leaf.data, issuer->data) == CHIP_NO_ERROR,
                      CHIP_ERROR_CERT_NOT_TRUSTED);
  // ExtractNodeIdFabricIdFromOpCert fails with CHIP_ERROR_WRONG_CERT_DN if either id is missing; a
  // present but out-of-range value is caught by the check that follows.
  NodeId node_id = kUndefinedNodeId;
  FabricId fabric_id = kUndefinedFabricId;
  ReturnErrorOnFailure(
      Credentials::ExtractNodeIdFabricIdFromOpCert(leaf.data, &node_id, &fabric_id));
  VerifyOrReturnError(IsOperationalNodeId(node_id) && IsValidFabricId(fabric_id),
                      CHIP_ERROR_WRONG_CERT_DN);
  // Issuers that name a fabric must name this one.
  for (const DecodedCert* cert : {static_cast<const DecodedCert*>(&root), issuer}) {
    // The NOC's fabric id is the fallback, so an issuer without a fabric id attribute passes. With
    // no ICAC, issuer equals &root, and the root is simply checked twice.
    const uint64_t named =
        MatterIdOr(cert->data.mSubjectDN, Credentials::kTag_MatterFabricId, fabric_id);
    VerifyOrReturnError(named == fabric_id, CHIP_ERROR_WRONG_CERT_DN);
  }
  // Reached only after every check, so on any failure the caller's variables keep their earlier
  // values.
  out_node_id = node_id;
  out_fabric_id = fabric_id;
  out_root_key = root.data.mPublicKey;
  out_noc_key = leaf.data.mPublicKey;
  return CHIP_NO_ERROR;
}

// ---- storage
// -------------------------------------------------------------------------------------

CHIP_ERROR FabricTable::StoreFabricMetadata(const FabricInfo& info) const {
  // Encodes { [0] vendor id, [1] label } and writes it under the fabric's own metadata key. This
  // is the only per-fabric data the table itself stores.
  uint8_t buffer[kMetadataSize];
  TLV::TLVWriter writer;
  writer.Init(buffer, sizeof(buffer));
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(kVendorIdTag, static_cast<uint16_t>(info.mVendorId)));
  ReturnErrorOnFailure(writer.PutString(kFabricLabelTag, info.mFabricLabel));
  ReturnErrorOnFailure(writer.EndContainer(outer));
  return mStorage->SyncSetKeyValue(
      DefaultStorageKeyAllocator::FabricMetadata(info.mFabricIndex).KeyName(),
      buffer,
      static_cast<uint16_t>(writer.GetLengthWritten()));
}

// Writes the next index and the indices of initialized slots only. A pending fabric joins this
// list only after its commit fills a slot.
CHIP_ERROR FabricTable::StoreFabricIndexInfo() const {
  uint8_t buffer[kIndexInfoSize];
  TLV::TLVWriter writer;
  writer.Init(buffer, sizeof(buffer));
  TLV::TLVType outer;
  TLV::TLVType array;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(kNextIndexTag, mNextAvailableFabricIndex));
  ReturnErrorOnFailure(writer.StartContainer(kIndicesTag, TLV::kTLVType_Array, array));
  for (const FabricInfo& info : mStates) {
    if (info.IsInitialized()) {
      ReturnErrorOnFailure(writer.Put(TLV::AnonymousTag(), info.mFabricIndex));
    }
  }
  ReturnErrorOnFailure(writer.EndContainer(array));
  ReturnErrorOnFailure(writer.EndContainer(outer));
  return mStorage->SyncSetKeyValue(DefaultStorageKeyAllocator::FabricIndexInfo().KeyName(),
                                   buffer,
                                   static_cast<uint16_t>(writer.GetLengthWritten()));
}

// indices must have room for kMaxFabrics entries. On success, count holds how many valid indices
// were read, and mNextAvailableFabricIndex is reloaded as a side effect.
CHIP_ERROR FabricTable::ReadFabricIndexInfo(FabricIndex* indices, size_t& count) {
  count = 0;
  uint8_t buffer[kIndexInfoSize];
  uint16_t size = sizeof(buffer);
  const CHIP_ERROR read = mStorage->SyncGetKeyValue(
      DefaultStorageKeyAllocator::FabricIndexInfo().KeyName(), buffer, size);
  // A missing record means no fabric was ever committed: count stays 0 and the call succeeds.
  if (read == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
    return CHIP_NO_ERROR;  // no fabric yet
  }
  ReturnErrorOnFailure(read);
  TLV::TLVReader reader;
  reader.Init(buffer, size);
  TLV::TLVType outer;
  TLV::TLVType array;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ReturnErrorOnFailure(reader.Next(kNextIndexTag));
  uint8_t next = 0;
  ReturnErrorOnFailure(reader.Get(next));
  // A stored next index outside the valid range falls back to kMinValidFabricIndex instead of
  // failing.
  mNextAvailableFabricIndex = IsValidFabricIndex(next) ? next : kMinValidFabricIndex;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Array, kIndicesTag));
  ReturnErrorOnFailure(reader.EnterContainer(array));
  CHIP_ERROR err;
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    uint8_t index = 0;
    ReturnErrorOnFailure(reader.Get(index));
    // Entries beyond kMaxFabrics or outside the valid range are still read but dropped, so the
    // rest of the array is parsed.
    if (count < kMaxFabrics && IsValidFabricIndex(index)) {
      indices[count++] = index;
    }
  }
  // Reaching the end of the array shows up as CHIP_END_OF_TLV. Any other error from Next, or from
  // a non-integer element in Get, is returned.
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  ReturnErrorOnFailure(reader.ExitContainer(array));
  return reader.ExitContainer(outer);
}

// Rebuilds one FabricInfo from its stored metadata and its certificate chain, verifying the chain
// again. info is reset and filled only after the metadata parses and the chain verifies, so a
// failure leaves it untouched.
CHIP_ERROR FabricTable::LoadFromStorage(FabricInfo& info, FabricIndex fabric_index) {
  uint8_t buffer[kMetadataSize];
  uint16_t size = sizeof(buffer);
  ReturnErrorOnFailure(mStorage->SyncGetKeyValue(
      DefaultStorageKeyAllocator::FabricMetadata(fabric_index).KeyName(), buffer, size));
  uint16_t vendor_id = 0;
  // One byte beyond the label limit, zero-initialized, leaves room for a terminator.
  char label[FabricInfo::kFabricLabelMaxLengthInBytes + 1] = {};
  {
    TLV::TLVReader reader;
    reader.Init(buffer, size);
    TLV::TLVType outer;
    ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    ReturnErrorOnFailure(reader.Next(kVendorIdTag));
    ReturnErrorOnFailure(reader.Get(vendor_id));
    ReturnErrorOnFailure(reader.Next(kFabricLabelTag));
    ReturnErrorOnFailure(reader.GetString(label, sizeof(label)));
  }
  Platform::ScopedMemoryBuffer<uint8_t> certs;
  // A single heap block of 3 × 400 = 1200 bytes is split into three spans for RCAC, ICAC and NOC,
  // in that order.
  VerifyOrReturnError(certs.Alloc(3 * Credentials::kMaxCHIPCertLength), CHIP_ERROR_NO_MEMORY);
  MutableByteSpan rcac(certs.Get(), Credentials::kMaxCHIPCertLength);
  MutableByteSpan icac(certs.Get() + Credentials::kMaxCHIPCertLength,
                       Credentials::kMaxCHIPCertLength);
  MutableByteSpan noc(certs.Get() + 2 * Credentials::kMaxCHIPCertLength,
                      Credentials::kMaxCHIPCertLength);
  ReturnErrorOnFailure(mOpCertStore->GetCertificate(fabric_index, CertChainElement::kRcac, rcac));
  ReturnErrorOnFailure(mOpCertStore->GetCertificate(fabric_index, CertChainElement::kNoc, noc));
  const CHIP_ERROR icac_err =
      mOpCertStore->GetCertificate(fabric_index, CertChainElement::kIcac, icac);
  // A chain stored without an intermediate gives NOT_FOUND. The span is then emptied, and
  // VerifyCredentials treats an empty span as a two-certificate chain.
  if (icac_err == CHIP_ERROR_NOT_FOUND) {
    icac.reduce_size(0);
  } else {
    ReturnErrorOnFailure(icac_err);
  }
  NodeId node_id = kUndefinedNodeId;
  FabricId fabric_id = kUndefinedFabricId;
  Crypto::P256PublicKey root_key;
  Crypto::P256PublicKey noc_key;
  ReturnErrorOnFailure(VerifyCredentials(noc, icac, rcac, node_id, fabric_id, root_key, noc_key));
  info.Reset();
  info.mFabricIndex = fabric_index;
  info.mNodeId = node_id;
  info.mFabricId = fabric_id;
  info.mRootPublicKey = root_key;
  info.mVendorId = static_cast<VendorId>(vendor_id);
  memcpy(info.mFabricLabel, label, sizeof(label));
  // The compressed fabric id is never stored; it is recomputed from the root key and fabric id on
  // every load.
  return GenerateCompressedFabricId(root_key, fabric_id, info.mCompressedFabricId);
}

// ---- table -----------------------------------------------------------------------------------

CHIP_ERROR FabricTable::Init(const InitParams& params) {
  // All three collaborators are required; later methods still check them, so calls on a table
  // whose Init failed return CHIP_ERROR_INCORRECT_STATE.
  VerifyOrReturnError(params.storage != nullptr && params.operationalKeystore != nullptr &&
                          params.opCertStore != nullptr,
                      CHIP_ERROR_INVALID_ARGUMENT);
  mStorage = params.storage;
  mOperationalKeystore = params.operationalKeystore;
  mOpCertStore = params.opCertStore;
  for (FabricInfo& info : mStates) {
    info.Reset();
  }
  mPendingFabric.Reset();
  mPendingUpdate = false;
  mNextAvailableFabricIndex = kMinValidFabricIndex;

  FabricIndex indices[kMaxFabrics];
  size_t count = 0;
  // An unreadable index list is logged, and Init still succeeds with an empty table.
  CHIP_ERROR err = ReadFabricIndexInfo(indices, count);
  if (err != CHIP_NO_ERROR) {
    ChipLogError(FabricProvisioning, "Fabric index list unreadable: %s", err.Format());
    return CHIP_NO_ERROR;
  }
  // slot advances only after a successful load, so failed fabrics leave no holes: a slot reset
  // after a failure is reused by the next index.
  size_t slot = 0;
  for (size_t i = 0; i < count; i++) {
    err = LoadFromStorage(mStates[slot], indices[i]);
    if (err != CHIP_NO_ERROR) {
      ChipLogError(FabricProvisioning, "Failed to load fabric 0x%x: %s", indices[i], err.Format());
      mStates[slot].Reset();
      continue;
    }
    ChipLogProgress(FabricProvisioning,
                    "Loaded fabric 0x%x, node " ChipLogFormatX64,
                    indices[i],
                    ChipLogValueX64(mStates[slot].mNodeId));
    slot++;
  }
  return CHIP_NO_ERROR;
}

void FabricTable::Shutdown() {
  // Drops any pending fabric in both stores, then forgets the delegate list head; the delegates'
  // own next links are left as they are.
  RevertPendingFabricData();
  mDelegates = nullptr;
}

// Adding a delegate that is already listed is a no-op that succeeds. New delegates go to the head,
// so the most recently added is notified first.
CHIP_ERROR FabricTable::AddFabricDelegate(Delegate* delegate) {
  VerifyOrReturnError(delegate != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  for (Delegate* it = mDelegates; it != nullptr; it = it->next) {
    if (it == delegate) {
      return CHIP_NO_ERROR;
    }
  }
  delegate->next = mDelegates;
  mDelegates = delegate;
  return CHIP_NO_ERROR;
}

void FabricTable::RemoveFabricDelegate(Delegate* delegate) {
  // Walking through the address of each link lets the head be removed like any other node. A
  // delegate that is not in the list is ignored.
  for (Delegate** link = &mDelegates; *link != nullptr; link = &(*link)->next) {
    if (*link == delegate) {
      *link = delegate->next;
      delegate->next = nullptr;
      return;
    }
  }
}

// Counts committed slots only; a pending fabric is not included.
uint8_t FabricTable::FabricCount() const {
  uint8_t count = 0;
  for (const FabricInfo& info : mStates) {
    count = static_cast<uint8_t>(count + (info.IsInitialized() ? 1 : 0));
  }
  return count;
}

// Searches committed fabrics only. A pending addition's index is not found here until its commit.
FabricInfo* FabricTable::FindSlot(FabricIndex fabric_index) {
  for (FabricInfo& info : mStates) {
    if (info.IsInitialized() && info.mFabricIndex == fabric_index) {
      return &info;
    }
  }
  return nullptr;
}

const FabricInfo* FabricTable::FindFabricWithIndex(FabricIndex fabric_index) const {
  // The pending copy takes precedence. During an update, it shadows the committed entry with the
  // new node id.
  if (mPendingFabric.IsInitialized() && mPendingFabric.mFabricIndex == fabric_index) {
    return &mPendingFabric;
  }
  return const_cast<FabricTable*>(this)->FindSlot(fabric_index);
}

// Matches on the pair of root public key and fabric id, among committed fabrics only.
const FabricInfo* FabricTable::FindFabric(const Crypto::P256PublicKey& root_key,
                                          FabricId fabric_id) const {
  for (const FabricInfo& info : mStates) {
    if (info.IsInitialized() && info.mFabricId == fabric_id &&
        info.mRootPublicKey.Matches(root_key)) {
      return &info;
    }
  }
  return nullptr;
}

// A pending fabric with this index is reverted first. If the index was only pending, FindSlot then
// fails and the call returns CHIP_ERROR_NOT_FOUND.
CHIP_ERROR FabricTable::Delete(FabricIndex fabric_index) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  if (mPendingFabric.IsInitialized() && mPendingFabric.mFabricIndex == fabric_index) {
    RevertPendingFabricData();
  }
  FabricInfo* info = FindSlot(fabric_index);
  VerifyOrReturnError(info != nullptr, CHIP_ERROR_NOT_FOUND);
  // Each delegate's next link is saved before its callback, so a delegate can remove itself from
  // the list while it is being notified.
  for (Delegate* it = mDelegates; it != nullptr;) {
    Delegate* next = it->next;
    it->FabricWillBeRemoved(*this, fabric_index);
    it = next;
  }
  (void)mStorage->SyncDeleteKeyValue(
      DefaultStorageKeyAllocator::FabricMetadata(fabric_index).KeyName());
  (void)mOpCertStore->RemoveOpCertsForFabric(fabric_index);
  (void)mOperationalKeystore->RemoveOpKeypairForFabric(fabric_index);
  info->Reset();
  // A failure to rewrite the index list is logged but not returned. Delegates still hear
  // OnFabricRemoved.
  const CHIP_ERROR err = StoreFabricIndexInfo();
  if (err != CHIP_NO_ERROR) {
    ChipLogError(FabricProvisioning, "Failed to store the fabric index list: %s", err.Format());
  }
  ChipLogProgress(FabricProvisioning, "Fabric 0x%x removed", fabric_index);
  for (Delegate* it = mDelegates; it != nullptr;) {
    Delegate* next = it->next;
    it->OnFabricRemoved(*this, fabric_index);
    it = next;
  }
  return CHIP_NO_ERROR;
}

void FabricTable::DeleteAllFabrics() {
  RevertPendingFabricData();
  // Delete only resets the slot it targets, so this loop visits each slot once and deletes every
  // committed fabric.
  for (FabricInfo& info : mStates) {
    if (info.IsInitialized()) {
      (void)Delete(info.mFabricIndex);
    }
  }
}

// Labels longer than kFabricLabelMaxLengthInBytes are refused. The index may name a committed
// fabric, a pending one, or both during an update; each existing copy is updated.
CHIP_ERROR FabricTable::SetFabricLabel(FabricIndex fabric_index, const CharSpan& label) {
  VerifyOrReturnError(label.size() <= FabricInfo::kFabricLabelMaxLengthInBytes,
                      CHIP_ERROR_INVALID_ARGUMENT);
  FabricInfo* info = FindSlot(fabric_index);
  FabricInfo* pending =
      (mPendingFabric.IsInitialized() && mPendingFabric.mFabricIndex == fabric_index)
          ? &mPendingFabric
          : nullptr;
  VerifyOrReturnError(info != nullptr || pending != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
  for (FabricInfo* target : {info, pending}) {
    if (target != nullptr) {
      // The whole array is zeroed first, so a shorter label leaves no trailing bytes of the old
      // one, and an empty label leaves all zeros.
      memset(target->mFabricLabel, 0, sizeof(target->mFabricLabel));
      if (!label.empty()) {
        memcpy(target->mFabricLabel, label.data(), label.size());
      }
    }
  }
  // A committed fabric's label is stored at once; a pending one's with its commit.
  if (info != nullptr) {
    ReturnErrorOnFailure(StoreFabricMetadata(*info));
    // Only committed fabrics notify delegates here; a pending fabric's delegates hear of it at
    // commit.
    for (Delegate* it = mDelegates; it != nullptr; it = it->next) {
      it->OnFabricUpdated(*this, fabric_index);
    }
  }
  return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::FetchRootCert(FabricIndex fabric_index, MutableByteSpan& out) const {
  VerifyOrReturnError(mOpCertStore != nullptr, CHIP_ERROR_INCORRECT_STATE);
  return mOpCertStore->GetCertificate(fabric_index, CertChainElement::kRcac, out);
}

CHIP_ERROR FabricTable::FetchICACert(FabricIndex fabric_index, MutableByteSpan& out) const {
  VerifyOrReturnError(mOpCertStore != nullptr, CHIP_ERROR_INCORRECT_STATE);
  const CHIP_ERROR err = mOpCertStore->GetCertificate(fabric_index, CertChainElement::kIcac, out);
  // The stores report a chain without an ICAC as NOT_FOUND. For a known fabric, committed or
  // pending, that becomes an empty span with success; for an unknown index, NOT_FOUND is returned.
  if (err == CHIP_ERROR_NOT_FOUND && FindFabricWithIndex(fabric_index) != nullptr) {
    out.reduce_size(0);  // a chain without an intermediate
    return CHIP_NO_ERROR;
  }
  return err;
}

CHIP_ERROR FabricTable::FetchNOCCert(FabricIndex fabric_index, MutableByteSpan& out) const {
  VerifyOrReturnError(mOpCertStore != nullptr, CHIP_ERROR_INCORRECT_STATE);
  return mOpCertStore->GetCertificate(fabric_index, CertChainElement::kNoc, out);
}

CHIP_ERROR FabricTable::SignWithOpKeypair(FabricIndex fabric_index,
                                          const ByteSpan& message,
                                          Crypto::P256ECDSASignature& out_signature) const {
  VerifyOrReturnError(mOperationalKeystore != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // Signing happens inside the keystore, so the private key is never handled here.
  return mOperationalKeystore->SignWithOpKeypair(fabric_index, message, out_signature);
}

// ---- commissioning
// -------------------------------------------------------------------------------

void FabricTable::AdvanceNextIndex() {
  // The next index not in use, wrapping from 254 to 1.
  for (int tries = 0; tries < kMaxValidFabricIndex; tries++) {
    mNextAvailableFabricIndex = mNextAvailableFabricIndex >= kMaxValidFabricIndex
                                    ? kMinValidFabricIndex
                                    : static_cast<FabricIndex>(mNextAvailableFabricIndex + 1);
    // Stops at the first index not held by a committed fabric. If all of them are held, the loop
    // stops after kMaxValidFabricIndex tries with the last candidate.
    if (FindSlot(mNextAvailableFabricIndex) == nullptr) {
      return;
    }
  }
}

// Uses the same walk as AdvanceNextIndex but starts at the current value itself and changes
// nothing. For example, with next = 3, index 3 committed and 4 free, it yields 4.
CHIP_ERROR FabricTable::PeekFabricIndexForNextAddition(FabricIndex& out) const {
  // A full table fails with CHIP_ERROR_NO_MEMORY before any search.
  VerifyOrReturnError(FabricCount() < kMaxFabrics, CHIP_ERROR_NO_MEMORY);
  FabricIndex candidate = mNextAvailableFabricIndex;
  for (int tries = 0; tries < kMaxValidFabricIndex; tries++) {
    if (const_cast<FabricTable*>(this)->FindSlot(candidate) == nullptr) {
      out = candidate;
      return CHIP_NO_ERROR;
    }
    candidate = candidate >= kMaxValidFabricIndex ? kMinValidFabricIndex
                                                  : static_cast<FabricIndex>(candidate + 1);
  }
  return CHIP_ERROR_NO_MEMORY;
}

CHIP_ERROR FabricTable::AllocatePendingOperationalKey(Optional<FabricIndex> fabric_index,
                                                      MutableByteSpan& csr) {
  VerifyOrReturnError(mOperationalKeystore != nullptr, CHIP_ERROR_INCORRECT_STATE);
  FabricIndex target = kUndefinedFabricIndex;
  // With an index, it must name a committed fabric (an update). Without one, the keypair is made
  // for the index the next addition will take. The keystore writes the CSR into csr.
  if (fabric_index.HasValue()) {
    VerifyOrReturnError(FindSlot(fabric_index.Value()) != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
    target = fabric_index.Value();
  } else {
    ReturnErrorOnFailure(PeekFabricIndexForNextAddition(target));
  }
  return mOperationalKeystore->NewOpKeypairForFabric(target, csr);
}

bool FabricTable::HasPendingOperationalKey() const {
  return mOperationalKeystore != nullptr && mOperationalKeystore->HasPendingOpKeypair();
}

CHIP_ERROR FabricTable::AddNewPendingTrustedRootCert(const ByteSpan& rcac) {
  VerifyOrReturnError(mOpCertStore != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // Only one root may be pending, and none while a pending fabric exists.
  VerifyOrReturnError(!mPendingFabric.IsInitialized() && !mOpCertStore->HasPendingRootCert(),
                      CHIP_ERROR_INCORRECT_STATE);
  FabricIndex index = kUndefinedFabricIndex;
  // The index is only peeked, not reserved; the pending root is filed under the index the next
  // addition would take.
  ReturnErrorOnFailure(PeekFabricIndexForNextAddition(index));
  Platform::ScopedMemoryBuffer<DecodedCert> root;
  VerifyOrReturnError(root.Alloc(1), CHIP_ERROR_NO_MEMORY);
  ReturnErrorOnFailure(root[0].Decode(rcac));
  VerifyOrReturnError(root[0].data.mIsCA, CHIP_ERROR_CERT_NOT_TRUSTED);
  VerifyOrReturnError(Credentials::VerifyCertSignature(root[0].data, root[0].data) == CHIP_NO_ERROR,
                      CHIP_ERROR_CERT_NOT_TRUSTED);
  // This runs the same self-signed CA checks that VerifyCredentials repeats later, so an unusable
  // root is refused before it is stored.
  return mOpCertStore->AddNewTrustedRootCertForFabric(index, rcac);
}

CHIP_ERROR FabricTable::AddNewPendingFabricWithOperationalKeystore(const ByteSpan& noc,
                                                                   const ByteSpan& icac,
                                                                   uint16_t vendor_id,
                                                                   FabricIndex* out_fabric_index) {
  VerifyOrReturnError(mOpCertStore != nullptr && mOperationalKeystore != nullptr,
                      CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(!mPendingFabric.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
  // Both a pending root and a pending keypair must already exist.
  VerifyOrReturnError(mOpCertStore->HasPendingRootCert(), CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(mOperationalKeystore->HasPendingOpKeypair(), CHIP_ERROR_INCORRECT_STATE);
  FabricIndex index = kUndefinedFabricIndex;
  // Peeking again gives the same index as in AddNewPendingTrustedRootCert as long as no fabric was
  // committed in between, which is how the pending root is found.
  ReturnErrorOnFailure(PeekFabricIndexForNextAddition(index));

  uint8_t rcac_buffer[Credentials::kMaxCHIPCertLength];
  MutableByteSpan rcac(rcac_buffer);
  ReturnErrorOnFailure(mOpCertStore->GetCertificate(index, CertChainElement::kRcac, rcac));
  NodeId node_id = kUndefinedNodeId;
  FabricId fabric_id = kUndefinedFabricId;
  Crypto::P256PublicKey root_key;
  Crypto::P256PublicKey noc_key;
  ReturnErrorOnFailure(VerifyCredentials(noc, icac, rcac, node_id, fabric_id, root_key, noc_key));
  // A second fabric with the same root key and fabric id is refused with CHIP_ERROR_FABRIC_EXISTS.
  VerifyOrReturnError(FindFabric(root_key, fabric_id) == nullptr, CHIP_ERROR_FABRIC_EXISTS);
  // The NOC's public key is handed to the keystore for the pending keypair before the NOC and ICAC
  // are filed as pending in the certificate store.
  ReturnErrorOnFailure(mOperationalKeystore->ActivateOpKeypairForFabric(index, noc_key));
  ReturnErrorOnFailure(mOpCertStore->AddNewOpCertsForFabric(index, noc, icac));

  // The pending entry starts from Reset, so its label is empty until SetFabricLabel sets one.
  mPendingFabric.Reset();
  mPendingFabric.mFabricIndex = index;
  mPendingFabric.mNodeId = node_id;
  mPendingFabric.mFabricId = fabric_id;
  mPendingFabric.mRootPublicKey = root_key;
  mPendingFabric.mVendorId = static_cast<VendorId>(vendor_id);
  ReturnErrorOnFailure(
      GenerateCompressedFabricId(root_key, fabric_id, mPendingFabric.mCompressedFabricId));
  mPendingUpdate = false;
  if (out_fabric_index != nullptr) {
    *out_fabric_index = index;
  }
  return CHIP_NO_ERROR;
}

// Replaces the NOC and ICAC of a committed fabric. The new chain is verified against the stored
// root, so it must chain to the same RCAC. The new fabric id must equal the old one; the node id
// may change.
CHIP_ERROR FabricTable::UpdatePendingFabricWithOperationalKeystore(FabricIndex fabric_index,
                                                                   const ByteSpan& noc,
                                                                   const ByteSpan& icac) {
  VerifyOrReturnError(mOpCertStore != nullptr && mOperationalKeystore != nullptr,
                      CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(!mPendingFabric.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
  const FabricInfo* existing = FindSlot(fabric_index);
  VerifyOrReturnError(existing != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
  VerifyOrReturnError(mOperationalKeystore->HasPendingOpKeypair(), CHIP_ERROR_INCORRECT_STATE);
  uint8_t rcac_buffer[Credentials::kMaxCHIPCertLength];
  MutableByteSpan rcac(rcac_buffer);
  ReturnErrorOnFailure(mOpCertStore->GetCertificate(fabric_index, CertChainElement::kRcac, rcac));
  NodeId node_id = kUndefinedNodeId;
  FabricId fabric_id = kUndefinedFabricId;
  Crypto::P256PublicKey root_key;
  Crypto::P256PublicKey noc_key;
  ReturnErrorOnFailure(VerifyCredentials(noc, icac, rcac, node_id, fabric_id, root_key, noc_key));
  // A fabric id mismatch is reported as CHIP_ERROR_FABRIC_EXISTS.
  VerifyOrReturnError(fabric_id == existing->mFabricId, CHIP_ERROR_FABRIC_EXISTS);
  ReturnErrorOnFailure(mOperationalKeystore->ActivateOpKeypairForFabric(fabric_index, noc_key));
  ReturnErrorOnFailure(mOpCertStore->UpdateOpCertsForFabric(fabric_index, noc, icac));
  // Copies the committed entry and changes only the node id. The vendor id, label and compressed
  // id are kept; the compressed id still holds because the root key and fabric id are unchanged.
  mPendingFabric = *existing;
  mPendingFabric.mNodeId = node_id;
  mPendingUpdate = true;
  return CHIP_NO_ERROR;
}

CHIP_ERROR FabricTable::CommitPendingFabricData() {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(mPendingFabric.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
  const FabricIndex index = mPendingFabric.mFabricIndex;
  // An update reuses its own slot; an addition takes the first free slot, or fails with NO_MEMORY
  // if none is free.
  FabricInfo* slot = FindSlot(index);
  if (slot == nullptr) {
    for (FabricInfo& info : mStates) {
      if (!info.IsInitialized()) {
        slot = &info;
        break;
      }
    }
  }
  VerifyOrReturnError(slot != nullptr, CHIP_ERROR_NO_MEMORY);
  // Certificates, keypair and metadata are committed in that order, before the in-memory slot is
  // overwritten.
  ReturnErrorOnFailure(mOpCertStore->CommitOpCertsForFabric(index));
  ReturnErrorOnFailure(mOperationalKeystore->CommitOpKeypairForFabric(index));
  ReturnErrorOnFailure(StoreFabricMetadata(mPendingFabric));
  *slot = mPendingFabric;
  const bool was_update = mPendingUpdate;
  mPendingFabric.Reset();
  mPendingUpdate = false;
  // The next index moves on only when this addition used it. Because it moves before the index
  // list is written, the stored next index already skips the new fabric.
  if (!was_update && index == mNextAvailableFabricIndex) {
    AdvanceNextIndex();
  }
  // Written after the slot is filled, so the stored list includes the new index.
  ReturnErrorOnFailure(StoreFabricIndexInfo());
  ChipLogProgress(
      FabricProvisioning, "Fabric 0x%x %s", index, was_update ? "updated" : "committed");
  for (Delegate* it = mDelegates; it != nullptr; it = it->next) {
    if (was_update) {
      it->OnFabricUpdated(*this, index);
    } else {
      it->OnFabricCommitted(*this, index);
    }
  }
  return CHIP_NO_ERROR;
}

// Clears the pending entry and asks both stores to revert. The null checks let it run on a table
// whose Init never set the stores, as Shutdown may do.
void FabricTable::RevertPendingFabricData() {
  mPendingFabric.Reset();
  mPendingUpdate = false;
  if (mOpCertStore != nullptr) {
    mOpCertStore->RevertPendingOpCerts();
  }
  if (mOperationalKeystore != nullptr) {
    mOperationalKeystore->RevertPendingKeypair();
  }
}

}  // namespace chip
