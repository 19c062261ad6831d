/*
 * Keeps one P-256 operational key pair per fabric. NewOpKeypairForFabric creates a heap key pair
 * that stays pending and returns its CSR. ActivateOpKeypairForFabric accepts it once the NOC
 * public key matches, which lets it sign. CommitOpKeypairForFabric seals the serialized pair and
 * stores it as a versioned TLV record. SignWithOpKeypair uses the active pending pair, or else
 * reads, unseals and deserializes the stored record on every call. Subclasses override SealKeypair
 * and UnsealKeypair to protect the stored bytes.
 */
#include "matter/credentials/OperationalKeystore.h"

#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/DefaultStorageKeyAllocator.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace Crypto {

namespace {

constexpr uint16_t kOpKeyVersion = 1;
constexpr TLV::Tag kVersionTag = TLV::ContextTag(0);
constexpr TLV::Tag kKeypairTag = TLV::ContextTag(1);
// The TLV record: version, then up to 128 bytes of (sealed) key pair.
constexpr size_t kMaxSealedKeypair = 128;
// The extra 16 bytes leave room for the structure's control, tag and length bytes around the
// version and the sealed payload.
constexpr size_t kMaxRecord = kMaxSealedKeypair + 16;

}  // namespace

CHIP_ERROR PersistentStorageOperationalKeystore::SealKeypair(const P256SerializedKeypair& keypair,
                                                             MutableByteSpan& out) const {
  // By default the sealed form is the serialized pair unchanged. It fails when out cannot hold it.
  return CopySpanToMutableSpan(keypair.Span(), out);
}

CHIP_ERROR PersistentStorageOperationalKeystore::UnsealKeypair(const ByteSpan& sealed,
                                                               P256SerializedKeypair& out) const {
  // Checks the capacity before memcpy so that a stored blob longer than a serialized key pair is
  // refused.
  VerifyOrReturnError(sealed.size() <= out.Capacity(), CHIP_ERROR_BUFFER_TOO_SMALL);
  memcpy(out.Bytes(), sealed.data(), sealed.size());
  return out.SetLength(sealed.size());
}

bool PersistentStorageOperationalKeystore::HasOpKeypairForFabric(FabricIndex fabric_index) const {
  if (mStorage == nullptr || !IsValidFabricIndex(fabric_index)) {
    return false;
  }
  // An activated pending pair counts before commit, so signing and this check agree.
  if (mIsPendingKeypairActive && mPendingFabricIndex == fabric_index) {
    return true;
  }
  return mStorage->SyncDoesKeyExist(
      DefaultStorageKeyAllocator::FabricOpKey(fabric_index).KeyName());
}

CHIP_ERROR PersistentStorageOperationalKeystore::NewOpKeypairForFabric(FabricIndex fabric_index,
                                                                       MutableByteSpan& csr) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(IsValidFabricIndex(fabric_index), CHIP_ERROR_INVALID_FABRIC_INDEX);
  // One pending key at a time, for one fabric.
  if (mPendingKeypair != nullptr && mPendingFabricIndex != fabric_index) {
    return CHIP_ERROR_INVALID_FABRIC_INDEX;
  }
  // A repeat call for the same fabric reuses the object. Clear and Initialize replace the key, so
  // an earlier CSR no longer matches it.
  if (mPendingKeypair == nullptr) {
    mPendingKeypair = Platform::New<P256Keypair>();
    VerifyOrReturnError(mPendingKeypair != nullptr, CHIP_ERROR_NO_MEMORY);
  }
  mPendingKeypair->Clear();
  ReturnErrorOnFailure(mPendingKeypair->Initialize(ECPKeyTarget::ECDSA));
  mPendingFabricIndex = fabric_index;
  // A new key must be activated again against its own NOC.
  mIsPendingKeypairActive = false;
  // csr's capacity is passed in, and the CSR length comes back and shrinks csr.
  size_t length = csr.size();
  ReturnErrorOnFailure(mPendingKeypair->NewCertificateSigningRequest(csr.data(), length));
  csr.reduce_size(length);
  return CHIP_NO_ERROR;
}

CHIP_ERROR PersistentStorageOperationalKeystore::ActivateOpKeypairForFabric(
    FabricIndex fabric_index, const P256PublicKey& noc_public_key) {
  VerifyOrReturnError(mPendingKeypair != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
  VerifyOrReturnError(mPendingFabricIndex == fabric_index, CHIP_ERROR_INVALID_FABRIC_INDEX);
  // Activation proves that the NOC was issued for this pending key.
  VerifyOrReturnError(mPendingKeypair->Pubkey().Matches(noc_public_key),
                      CHIP_ERROR_INVALID_PUBLIC_KEY);
  mIsPendingKeypairActive = true;
  return CHIP_NO_ERROR;
}

CHIP_ERROR PersistentStorageOperationalKeystore::CommitOpKeypairForFabric(
    FabricIndex fabric_index) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(mPendingKeypair != nullptr && mPendingFabricIndex == fabric_index,
                      CHIP_ERROR_INVALID_FABRIC_INDEX);
  // Only an activated key may be persisted.
  VerifyOrReturnError(mIsPendingKeypairActive, CHIP_ERROR_INCORRECT_STATE);

  P256SerializedKeypair serialized;
  ReturnErrorOnFailure(mPendingKeypair->Serialize(serialized));
  uint8_t sealed[kMaxSealedKeypair];
  MutableByteSpan sealed_span(sealed);
  const CHIP_ERROR seal_err = SealKeypair(serialized, sealed_span);
  if (seal_err != CHIP_NO_ERROR) {
    // A failed seal may have left key bytes in the buffer, so it is wiped before returning.
    ClearSecretData(sealed, sizeof(sealed));
    return seal_err;
  }
  uint8_t record[kMaxRecord];
  TLV::TLVWriter writer;
  writer.Init(record, sizeof(record));
  TLV::TLVType outer;
  CHIP_ERROR err = writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
  SuccessOrExit(err);
  err = writer.Put(kVersionTag, kOpKeyVersion);
  SuccessOrExit(err);
  err = writer.Put(kKeypairTag, ByteSpan(sealed_span));
  SuccessOrExit(err);
  err = writer.EndContainer(outer);
  SuccessOrExit(err);
  err = mStorage->SyncSetKeyValue(DefaultStorageKeyAllocator::FabricOpKey(fabric_index).KeyName(),
                                  record,
                                  static_cast<uint16_t>(writer.GetLengthWritten()));
  if (err == CHIP_NO_ERROR) {
    // The pending pair is dropped only after a successful store. On a failed write it stays active
    // and can still sign.
    RevertPendingKeypair();
  }
exit:
  // Every path after sealing wipes both buffers, since they hold key material.
  ClearSecretData(sealed, sizeof(sealed));
  ClearSecretData(record, sizeof(record));
  return err;
}

CHIP_ERROR PersistentStorageOperationalKeystore::RemoveOpKeypairForFabric(
    FabricIndex fabric_index) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  if (mPendingKeypair != nullptr && mPendingFabricIndex == fabric_index) {
    RevertPendingKeypair();
  }
  const CHIP_ERROR err =
      mStorage->SyncDeleteKeyValue(DefaultStorageKeyAllocator::FabricOpKey(fabric_index).KeyName());
  // A missing key is reported as an unknown fabric, matching SignWithOpKeypair.
  return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_ERROR_INVALID_FABRIC_INDEX
                                                             : err;
}

void PersistentStorageOperationalKeystore::RevertPendingKeypair() {
  Platform::Delete(mPendingKeypair);
  mPendingKeypair = nullptr;
  mPendingFabricIndex = kUndefinedFabricIndex;
  mIsPendingKeypairActive = false;
}

CHIP_ERROR PersistentStorageOperationalKeystore::SignWithOpKeypair(
    FabricIndex fabric_index, const ByteSpan& message, P256ECDSASignature& out_signature) const {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(IsValidFabricIndex(fabric_index), CHIP_ERROR_INVALID_FABRIC_INDEX);
  // An activated pending pair signs directly, without touching storage.
  if (mIsPendingKeypairActive && mPendingFabricIndex == fabric_index) {
    return mPendingKeypair->ECDSA_sign_msg(message.data(), message.size(), out_signature);
  }
  uint8_t record[kMaxRecord];
  uint16_t size = sizeof(record);
  CHIP_ERROR err = mStorage->SyncGetKeyValue(
      DefaultStorageKeyAllocator::FabricOpKey(fabric_index).KeyName(), record, size);
  if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
    return CHIP_ERROR_INVALID_FABRIC_INDEX;
  }
  ReturnErrorOnFailure(err);
  P256SerializedKeypair serialized;
  // The pair starts null, so exits before allocation have no key pair to release.
  P256Keypair* keypair = nullptr;
  {
    TLV::TLVReader reader;
    reader.Init(record, size);
    TLV::TLVType outer;
    uint16_t version = 0;
    ByteSpan sealed;
    err = reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag());
    SuccessOrExit(err);
    err = reader.EnterContainer(outer);
    SuccessOrExit(err);
    err = reader.Next(kVersionTag);
    SuccessOrExit(err);
    err = reader.Get(version);
    SuccessOrExit(err);
    // Only version 1 records are accepted. Any other value fails with CHIP_ERROR_VERSION_MISMATCH.
    VerifyOrExit(version == kOpKeyVersion, err = CHIP_ERROR_VERSION_MISMATCH);
    err = reader.Next(kKeypairTag);
    SuccessOrExit(err);
    err = reader.Get(sealed);
    SuccessOrExit(err);
    err = UnsealKeypair(sealed, serialized);
    SuccessOrExit(err);
    keypair = Platform::New<P256Keypair>();
    VerifyOrExit(keypair != nullptr, err = CHIP_ERROR_NO_MEMORY);
    err = keypair->Deserialize(serialized);
    SuccessOrExit(err);
    err = keypair->ECDSA_sign_msg(message.data(), message.size(), out_signature);
  }
exit:
  // The temporary pair lives only for this signature. The raw record is wiped on every exit.
  Platform::Delete(keypair);
  ClearSecretData(record, sizeof(record));
  return err;
}

}  // namespace Crypto
}  // namespace chip
