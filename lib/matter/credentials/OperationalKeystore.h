/// Where a node's operational keys live (OperationalKeystore, as the Matter SDK names it): one
/// P-256 key pair per fabric, signing for CASE without the private key leaving the keystore. A
/// new key is first pending (its CSR goes to the commissioner), then activated with the NOC
/// that certifies it, then committed with the fabric. On the Matter thread.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/core/Span.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace chip {
namespace Crypto {

class OperationalKeystore {
 public:
  virtual ~OperationalKeystore() = default;
  virtual bool HasPendingOpKeypair() const = 0;
  virtual bool HasOpKeypairForFabric(FabricIndex fabric_index) const = 0;
  /// A fresh pending key for `fabric_index` (replacing a pending one); its CSR into `csr`.
  virtual CHIP_ERROR NewOpKeypairForFabric(FabricIndex fabric_index, MutableByteSpan& csr) = 0;
  /// Checks that the pending key is the one `noc_public_key` certifies and makes it the
  /// fabric's signing key (not yet stored).
  virtual CHIP_ERROR ActivateOpKeypairForFabric(FabricIndex fabric_index,
                                                const P256PublicKey& noc_public_key) = 0;
  /// Stores the activated pending key for good.
  virtual CHIP_ERROR CommitOpKeypairForFabric(FabricIndex fabric_index) = 0;
  virtual CHIP_ERROR RemoveOpKeypairForFabric(FabricIndex fabric_index) = 0;
  virtual void RevertPendingKeypair() = 0;
  virtual CHIP_ERROR SignWithOpKeypair(FabricIndex fabric_index,
                                       const ByteSpan& message,
                                       P256ECDSASignature& out_signature) const = 0;
};

/// Operational keys kept in the stack's persistent storage ("f/<fabric>/o": a TLV structure of
/// the format version and the serialised key pair).
class PersistentStorageOperationalKeystore : public OperationalKeystore {
 public:
  ~PersistentStorageOperationalKeystore() override { RevertPendingKeypair(); }

  CHIP_ERROR Init(PersistentStorageDelegate* storage) {
    if (storage == nullptr) {
      return CHIP_ERROR_INVALID_ARGUMENT;
    }
    mStorage = storage;
    return CHIP_NO_ERROR;
  }

  bool HasPendingOpKeypair() const override { return mPendingKeypair != nullptr; }
  bool HasOpKeypairForFabric(FabricIndex fabric_index) const override;
  CHIP_ERROR NewOpKeypairForFabric(FabricIndex fabric_index, MutableByteSpan& csr) override;
  CHIP_ERROR ActivateOpKeypairForFabric(FabricIndex fabric_index,
                                        const P256PublicKey& noc_public_key) override;
  CHIP_ERROR CommitOpKeypairForFabric(FabricIndex fabric_index) override;
  CHIP_ERROR RemoveOpKeypairForFabric(FabricIndex fabric_index) override;
  void RevertPendingKeypair() override;
  CHIP_ERROR SignWithOpKeypair(FabricIndex fabric_index,
                               const ByteSpan& message,
                               P256ECDSASignature& out_signature) const override;

 protected:
  /// How the serialised key pair is kept at rest; the default keeps it as it is. A platform
  /// overrides both to seal it with a device key.
  virtual CHIP_ERROR SealKeypair(const P256SerializedKeypair& keypair, MutableByteSpan& out) const;
  virtual CHIP_ERROR UnsealKeypair(const ByteSpan& sealed, P256SerializedKeypair& out) const;

  PersistentStorageDelegate* mStorage = nullptr;
  P256Keypair* mPendingKeypair = nullptr;
  FabricIndex mPendingFabricIndex = kUndefinedFabricIndex;
  bool mIsPendingKeypairActive = false;
};

}  // namespace Crypto
}  // namespace chip
