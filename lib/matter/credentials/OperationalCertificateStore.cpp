/*
 * Implements PersistentStorageOpCertStore, which holds certificates on the heap in three Pending
 * buffers tied to one mPendingFabricIndex until a commit writes them to storage under per-fabric
 * RCAC, ICAC and NOC keys. Reads check the pending buffers first and fall back to storage.
 * Commissioning calls AddNewTrustedRootCertForFabric, then AddNewOpCertsForFabric, then
 * CommitOpCertsForFabric. Updating a committed fabric calls UpdateOpCertsForFabric, then commit.
 * The revert methods drop the pending state at any point.
 */
#include "matter/credentials/OperationalCertificateStore.h"

#include <string.h>

#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/DefaultStorageKeyAllocator.h"

namespace chip {
namespace Credentials {

namespace {

// Maps a chain element to its storage key name. kNoc, and any value the switch does not list, fall
// through to the NOC key.
StorageKeyName KeyFor(FabricIndex fabric_index,
                      OperationalCertificateStore::CertChainElement element) {
  switch (element) {
    case OperationalCertificateStore::CertChainElement::kRcac:
      return DefaultStorageKeyAllocator::FabricRCAC(fabric_index);
    case OperationalCertificateStore::CertChainElement::kIcac:
      return DefaultStorageKeyAllocator::FabricICAC(fabric_index);
    case OperationalCertificateStore::CertChainElement::kNoc:
      break;
  }
  return DefaultStorageKeyAllocator::FabricNOC(fabric_index);
}

}  // namespace

CHIP_ERROR PersistentStorageOpCertStore::Pending::Set(const ByteSpan& cert) {
  // Clearing first means a rejected or failed Set leaves the buffer empty, not holding the
  // previous certificate.
  Clear();
  // Empty input and input longer than kMaxCHIPCertLength are both refused, so a pending size of 0
  // always means "nothing pending".
  VerifyOrReturnError(!cert.empty() && cert.size() <= kMaxCHIPCertLength,
                      CHIP_ERROR_INVALID_ARGUMENT);
  mData = static_cast<uint8_t*>(Platform::MemoryAlloc(cert.size()));
  VerifyOrReturnError(mData != nullptr, CHIP_ERROR_NO_MEMORY);
  memcpy(mData, cert.data(), cert.size());
  mLength = cert.size();
  return CHIP_NO_ERROR;
}

void PersistentStorageOpCertStore::Pending::Clear() {
  Platform::MemoryFree(mData);
  mData = nullptr;
  mLength = 0;
}

// Returns the pending buffer only when it belongs to this fabric and holds bytes. Otherwise it
// returns null, and callers fall back to storage.
const PersistentStorageOpCertStore::Pending* PersistentStorageOpCertStore::PendingFor(
    FabricIndex fabric_index, CertChainElement element) const {
  if (fabric_index != mPendingFabricIndex) {
    return nullptr;
  }
  const Pending* pending = element == CertChainElement::kRcac   ? &mPendingRcac
                           : element == CertChainElement::kIcac ? &mPendingIcac
                                                                : &mPendingNoc;
  return pending->size() > 0 ? pending : nullptr;
}

bool PersistentStorageOpCertStore::HasCertificateForFabric(FabricIndex fabric_index,
                                                           CertChainElement element) const {
  if (mStorage == nullptr || !IsValidFabricIndex(fabric_index)) {
    return false;
  }
  // A pending element counts as present even before it has been committed.
  if (PendingFor(fabric_index, element) != nullptr) {
    return true;
  }
  // A pending update without an ICAC reports the stored ICAC as already gone.
  if (element == CertChainElement::kIcac && mPendingIcacRemoval &&
      fabric_index == mPendingFabricIndex) {
    return false;
  }
  return mStorage->SyncDoesKeyExist(KeyFor(fabric_index, element).KeyName());
}

CHIP_ERROR PersistentStorageOpCertStore::AddNewTrustedRootCertForFabric(FabricIndex fabric_index,
                                                                        const ByteSpan& rcac) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(IsValidFabricIndex(fabric_index), CHIP_ERROR_INVALID_FABRIC_INDEX);
  // Only one commissioning flow at a time. Any pending root or NOC chain blocks a new root.
  VerifyOrReturnError(!HasPendingRootCert() && !HasPendingNocChain(), CHIP_ERROR_INCORRECT_STATE);
  // A fabric that has a root already is updated, never given a second root.
  VerifyOrReturnError(
      !mStorage->SyncDoesKeyExist(KeyFor(fabric_index, CertChainElement::kRcac).KeyName()),
      CHIP_ERROR_INCORRECT_STATE);
  ReturnErrorOnFailure(mPendingRcac.Set(rcac));
  // The fabric index is recorded only after the copy succeeds, so a failed Set leaves no fabric
  // marked pending.
  mPendingFabricIndex = fabric_index;
  return CHIP_NO_ERROR;
}

CHIP_ERROR PersistentStorageOpCertStore::AddNewOpCertsForFabric(FabricIndex fabric_index,
                                                                const ByteSpan& noc,
                                                                const ByteSpan& icac) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // The NOC chain must follow a pending root and may be given only once before commit or revert.
  VerifyOrReturnError(HasPendingRootCert() && !HasPendingNocChain(), CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(fabric_index == mPendingFabricIndex, CHIP_ERROR_INVALID_FABRIC_INDEX);
  ReturnErrorOnFailure(mPendingNoc.Set(noc));
  if (!icac.empty()) {
    const CHIP_ERROR err = mPendingIcac.Set(icac);
    if (err != CHIP_NO_ERROR) {
      // Drops the already stored NOC so a failed ICAC copy leaves no half chain.
      // HasPendingNocChain then reads false again.
      mPendingNoc.Clear();
      return err;
    }
  }
  mPendingIsUpdate = false;
  return CHIP_NO_ERROR;
}

CHIP_ERROR PersistentStorageOpCertStore::UpdateOpCertsForFabric(FabricIndex fabric_index,
                                                                const ByteSpan& noc,
                                                                const ByteSpan& icac) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // An update needs an idle store. The NOC check below therefore reads storage, since nothing is
  // pending.
  VerifyOrReturnError(!HasPendingRootCert() && !HasPendingNocChain(), CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(HasCertificateForFabric(fabric_index, CertChainElement::kNoc),
                      CHIP_ERROR_INVALID_FABRIC_INDEX);
  ReturnErrorOnFailure(mPendingNoc.Set(noc));
  // For example, an empty icac sets the flag, and commit then deletes the stored ICAC. A non-empty
  // icac leaves the flag false.
  mPendingIcacRemoval = icac.empty();
  if (!icac.empty()) {
    const CHIP_ERROR err = mPendingIcac.Set(icac);
    if (err != CHIP_NO_ERROR) {
      mPendingNoc.Clear();
      return err;
    }
  }
  mPendingFabricIndex = fabric_index;
  mPendingIsUpdate = true;
  return CHIP_NO_ERROR;
}

CHIP_ERROR PersistentStorageOpCertStore::CommitOpCertsForFabric(FabricIndex fabric_index) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // Commit requires a pending NOC chain for this same fabric, whether it came from an add or an
  // update.
  VerifyOrReturnError(fabric_index == mPendingFabricIndex && HasPendingNocChain(),
                      CHIP_ERROR_INCORRECT_STATE);
  const struct {
    CertChainElement element;
    const Pending& pending;
  } items[] = {{CertChainElement::kRcac, mPendingRcac},
               {CertChainElement::kIcac, mPendingIcac},
               {CertChainElement::kNoc, mPendingNoc}};
  // Writes RCAC, ICAC, then NOC, skipping empty buffers. An update therefore rewrites only NOC
  // and, if given, ICAC. A failing write returns before the revert, so the pending certificates
  // stay pending.
  for (const auto& item : items) {
    if (item.pending.size() > 0) {
      ReturnErrorOnFailure(mStorage->SyncSetKeyValue(KeyFor(fabric_index, item.element).KeyName(),
                                                     item.pending.Get().data(),
                                                     static_cast<uint16_t>(item.pending.size())));
    }
  }
  // The delete result is ignored, so an ICAC that is already absent does not fail the commit.
  if (mPendingIcacRemoval) {
    (void)mStorage->SyncDeleteKeyValue(KeyFor(fabric_index, CertChainElement::kIcac).KeyName());
  }
  RevertPendingOpCerts();
  return CHIP_NO_ERROR;
}

CHIP_ERROR PersistentStorageOpCertStore::RemoveOpCertsForFabric(FabricIndex fabric_index) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // Pending state is dropped only when it belongs to the fabric being removed.
  if (fabric_index == mPendingFabricIndex) {
    RevertPendingOpCerts();
  }
  bool any = false;
  for (CertChainElement element :
       {CertChainElement::kRcac, CertChainElement::kIcac, CertChainElement::kNoc}) {
    // Succeeds if at least one of the three keys existed. For example, a fabric without an ICAC
    // still returns CHIP_NO_ERROR.
    any |= mStorage->SyncDeleteKeyValue(KeyFor(fabric_index, element).KeyName()) == CHIP_NO_ERROR;
  }
  return any ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_FABRIC_INDEX;
}

void PersistentStorageOpCertStore::RevertPendingOpCerts() {
  mPendingRcac.Clear();
  RevertPendingOpCertsExceptRoot();
  mPendingFabricIndex = kUndefinedFabricIndex;
}

// The pending root and its fabric index survive this revert. After an update, where no root is
// pending, the index is reset too.
void PersistentStorageOpCertStore::RevertPendingOpCertsExceptRoot() {
  mPendingIcac.Clear();
  mPendingNoc.Clear();
  mPendingIsUpdate = false;
  mPendingIcacRemoval = false;
  if (mPendingRcac.size() == 0) {
    mPendingFabricIndex = kUndefinedFabricIndex;
  }
}

CHIP_ERROR PersistentStorageOpCertStore::GetCertificate(FabricIndex fabric_index,
                                                        CertChainElement element,
                                                        MutableByteSpan& out) const {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  const Pending* pending = PendingFor(fabric_index, element);
  if (pending != nullptr) {
    return CopySpanToMutableSpan(pending->Get(), out);
  }
  // An update of the NOC chain hides the stored ICAC it removes.
  if (element == CertChainElement::kIcac && mPendingIcacRemoval &&
      fabric_index == mPendingFabricIndex) {
    return CHIP_ERROR_NOT_FOUND;
  }
  // The storage API takes a 16-bit length, so larger buffers are clamped. For example, a
  // 70000-byte out reads at most 65535 bytes.
  uint16_t size = static_cast<uint16_t>(out.size() > UINT16_MAX ? UINT16_MAX : out.size());
  const CHIP_ERROR err =
      mStorage->SyncGetKeyValue(KeyFor(fabric_index, element).KeyName(), out.data(), size);
  // A missing storage key is reported as CHIP_ERROR_NOT_FOUND, the same error returned for the
  // hidden ICAC above.
  if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
    return CHIP_ERROR_NOT_FOUND;
  }
  ReturnErrorOnFailure(err);
  // On success SyncGetKeyValue has set size to the stored length, which becomes out's length.
  out.reduce_size(size);
  return CHIP_NO_ERROR;
}

}  // namespace Credentials
}  // namespace chip
