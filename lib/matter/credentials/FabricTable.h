/// The node's fabrics (FabricTable, as the Matter SDK names it): for each fabric the node belongs
/// to, its index, node id, fabric id, compressed fabric id, trusted root key, administrator
/// vendor id and label, with the certificates in the operational certificate store and the key in
/// the operational keystore. Persisted in the stack's storage ("g/fidx": the next index and the
/// list of indices; "f/<index>/m": vendor id and label).
///
/// Commissioning adds a fabric in steps that stay pending until CommissioningComplete commits
/// them: an operational key (AllocatePendingOperationalKey, its CSR for the commissioner), a
/// trusted root (AddNewPendingTrustedRootCert), the NOC chain
/// (AddNewPendingFabricWithOperationalKeystore, checked against the root and the pending key).
/// A pending fabric can be found but is not counted. Delegates hear of removals, commits and
/// updates. On the Matter thread, with the stack lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/Optional.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/core/Span.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/credentials/OperationalCertificateStore.h"
#include "matter/credentials/OperationalKeystore.h"

namespace chip {

class FabricTable;

class FabricInfo {
 public:
  static constexpr size_t kFabricLabelMaxLengthInBytes = 32;

  FabricIndex GetFabricIndex() const { return mFabricIndex; }
  NodeId GetNodeId() const { return mNodeId; }
  FabricId GetFabricId() const { return mFabricId; }
  CompressedFabricId GetCompressedFabricId() const { return mCompressedFabricId; }
  VendorId GetVendorId() const { return mVendorId; }
  CharSpan GetFabricLabel() const { return CharSpan(mFabricLabel, strlen(mFabricLabel)); }
  const Crypto::P256PublicKey& GetRootPubkey() const { return mRootPublicKey; }
  bool IsInitialized() const { return mFabricIndex != kUndefinedFabricIndex; }

 private:
  friend class FabricTable;
  void Reset() { *this = FabricInfo(); }

  FabricIndex mFabricIndex = kUndefinedFabricIndex;
  NodeId mNodeId = kUndefinedNodeId;
  FabricId mFabricId = kUndefinedFabricId;
  CompressedFabricId mCompressedFabricId = 0;
  VendorId mVendorId = VendorId::NotSpecified;
  char mFabricLabel[kFabricLabelMaxLengthInBytes + 1] = {};
  Crypto::P256PublicKey mRootPublicKey;
};

class FabricTable {
 public:
  static constexpr size_t kMaxFabrics = 5;

  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void FabricWillBeRemoved(const FabricTable&, FabricIndex) {}
    virtual void OnFabricRemoved(const FabricTable&, FabricIndex) {}
    virtual void OnFabricCommitted(const FabricTable&, FabricIndex) {}
    virtual void OnFabricUpdated(const FabricTable&, FabricIndex) {}

    Delegate* next = nullptr;
  };

  struct InitParams {
    PersistentStorageDelegate* storage = nullptr;
    Crypto::OperationalKeystore* operationalKeystore = nullptr;
    Credentials::OperationalCertificateStore* opCertStore = nullptr;
  };

  /// Loads the stored fabrics (a fabric whose records do not load is logged and left out).
  CHIP_ERROR Init(const InitParams& params);
  void Shutdown();

  CHIP_ERROR AddFabricDelegate(Delegate* delegate);
  void RemoveFabricDelegate(Delegate* delegate);

  /// Committed fabrics.
  uint8_t FabricCount() const;
  /// A committed or pending fabric; null when there is none.
  const FabricInfo* FindFabricWithIndex(FabricIndex fabric_index) const;
  const FabricInfo* FindFabric(const Crypto::P256PublicKey& root_key, FabricId fabric_id) const;
  /// The committed fabrics in index order: `f(fabric_info)` for each.
  template <typename F>
  void ForEachFabric(F f) const {
    for (const FabricInfo& info : mStates) {
      if (info.IsInitialized()) {
        f(info);
      }
    }
  }

  /// Removes the fabric (certificates, key, metadata), telling the delegates before and after.
  /// Unknown index: CHIP_ERROR_NOT_FOUND.
  CHIP_ERROR Delete(FabricIndex fabric_index);
  void DeleteAllFabrics();

  /// Label of up to 32 bytes; longer: CHIP_ERROR_INVALID_ARGUMENT.
  CHIP_ERROR SetFabricLabel(FabricIndex fabric_index, const CharSpan& label);

  CHIP_ERROR FetchRootCert(FabricIndex fabric_index, MutableByteSpan& out) const;
  CHIP_ERROR FetchICACert(FabricIndex fabric_index, MutableByteSpan& out) const;
  CHIP_ERROR FetchNOCCert(FabricIndex fabric_index, MutableByteSpan& out) const;
  CHIP_ERROR SignWithOpKeypair(FabricIndex fabric_index,
                               const ByteSpan& message,
                               Crypto::P256ECDSASignature& out_signature) const;

  // ---- commissioning --------------------------------------------------------------------------

  /// The index the next added fabric gets.
  CHIP_ERROR PeekFabricIndexForNextAddition(FabricIndex& out) const;
  /// A pending operational key (for `fabric_index` when updating that fabric, else for the next
  /// fabric); its CSR into `csr`.
  CHIP_ERROR AllocatePendingOperationalKey(Optional<FabricIndex> fabric_index,
                                           MutableByteSpan& csr);
  bool HasPendingOperationalKey() const;
  /// The root of the fabric about to be added. A root is pending already, or the table is full:
  /// CHIP_ERROR_INCORRECT_STATE / CHIP_ERROR_NO_MEMORY; not a valid root certificate: its error.
  CHIP_ERROR AddNewPendingTrustedRootCert(const ByteSpan& rcac);
  /// Adds the pending fabric for the NOC chain under the pending root, with the pending key.
  /// A chain that does not verify: CHIP_ERROR_CERT_NOT_TRUSTED or the decoder's error; a NOC
  /// for another key: CHIP_ERROR_INVALID_PUBLIC_KEY; the same root and fabric id as a fabric
  /// already there: CHIP_ERROR_FABRIC_EXISTS.
  CHIP_ERROR AddNewPendingFabricWithOperationalKeystore(const ByteSpan& noc,
                                                        const ByteSpan& icac,
                                                        uint16_t vendor_id,
                                                        FabricIndex* out_fabric_index);
  /// A new NOC chain for a committed fabric (same root and fabric id, the pending key).
  CHIP_ERROR UpdatePendingFabricWithOperationalKeystore(FabricIndex fabric_index,
                                                        const ByteSpan& noc,
                                                        const ByteSpan& icac);
  /// Stores what is pending; the delegates hear OnFabricCommitted / OnFabricUpdated.
  CHIP_ERROR CommitPendingFabricData();
  /// Forgets what is pending.
  void RevertPendingFabricData();
  bool HasPendingFabricUpdate() const { return mPendingUpdate; }
  FabricIndex GetPendingNewFabricIndex() const { return mPendingFabric.GetFabricIndex(); }

  /// Checks a NOC chain: the root is a self-signed CA, the ICAC (if any) a CA signed by the
  /// root, the NOC a leaf signed by the ICAC or root naming an operational node id and a fabric
  /// id that the issuers (where they name one) agree with.
  static CHIP_ERROR VerifyCredentials(const ByteSpan& noc,
                                      const ByteSpan& icac,
                                      const ByteSpan& rcac,
                                      NodeId& out_node_id,
                                      FabricId& out_fabric_id,
                                      Crypto::P256PublicKey& out_root_key,
                                      Crypto::P256PublicKey& out_noc_key);
  /// The 64-bit compressed fabric id of a root key and fabric id.
  static CHIP_ERROR GenerateCompressedFabricId(const Crypto::P256PublicKey& root_key,
                                               FabricId fabric_id,
                                               CompressedFabricId& out);

 private:
  CHIP_ERROR LoadFromStorage(FabricInfo& info, FabricIndex fabric_index);
  CHIP_ERROR StoreFabricMetadata(const FabricInfo& info) const;
  CHIP_ERROR StoreFabricIndexInfo() const;
  CHIP_ERROR ReadFabricIndexInfo(FabricIndex* indices, size_t& count);
  FabricInfo* FindSlot(FabricIndex fabric_index);
  void AdvanceNextIndex();

  PersistentStorageDelegate* mStorage = nullptr;
  Crypto::OperationalKeystore* mOperationalKeystore = nullptr;
  Credentials::OperationalCertificateStore* mOpCertStore = nullptr;
  FabricInfo mStates[kMaxFabrics];
  FabricInfo mPendingFabric;  // a new fabric, or the new state of an updated one
  bool mPendingUpdate = false;
  FabricIndex mNextAvailableFabricIndex = kMinValidFabricIndex;
  Delegate* mDelegates = nullptr;
};

}  // namespace chip
