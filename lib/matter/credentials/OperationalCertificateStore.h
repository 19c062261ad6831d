/// Where a node's operational certificates live (OperationalCertificateStore, as the Matter SDK
/// names it): per fabric the trusted root (RCAC), the optional intermediate (ICAC) and the node's
/// certificate (NOC), all in Matter TLV form. Certificates added during commissioning are
/// pending until committed; a revert forgets them. On the Matter thread.
#pragma once

#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/core/Span.h"
#include "matter/credentials/CHIPCert.h"

namespace chip {
namespace Credentials {

class OperationalCertificateStore {
 public:
  enum class CertChainElement : uint8_t { kRcac = 0, kIcac = 1, kNoc = 2 };

  virtual ~OperationalCertificateStore() = default;
  virtual bool HasPendingRootCert() const = 0;
  virtual bool HasPendingNocChain() const = 0;
  virtual bool HasCertificateForFabric(FabricIndex fabric_index,
                                       CertChainElement element) const = 0;
  /// A pending root for the fabric about to be added (one at a time; CHIP_ERROR_INCORRECT_STATE
  /// while one is pending).
  virtual CHIP_ERROR AddNewTrustedRootCertForFabric(FabricIndex fabric_index,
                                                    const ByteSpan& rcac) = 0;
  /// The pending NOC and ICAC (empty: none) under the pending root.
  virtual CHIP_ERROR AddNewOpCertsForFabric(FabricIndex fabric_index,
                                            const ByteSpan& noc,
                                            const ByteSpan& icac) = 0;
  /// Pending replacements of a committed fabric's NOC and ICAC.
  virtual CHIP_ERROR UpdateOpCertsForFabric(FabricIndex fabric_index,
                                            const ByteSpan& noc,
                                            const ByteSpan& icac) = 0;
  virtual CHIP_ERROR CommitOpCertsForFabric(FabricIndex fabric_index) = 0;
  virtual CHIP_ERROR RemoveOpCertsForFabric(FabricIndex fabric_index) = 0;
  virtual void RevertPendingOpCerts() = 0;
  virtual void RevertPendingOpCertsExceptRoot() = 0;
  /// The element (pending first, then stored) into `out`, shrunk to its length; absent:
  /// CHIP_ERROR_NOT_FOUND.
  virtual CHIP_ERROR GetCertificate(FabricIndex fabric_index,
                                    CertChainElement element,
                                    MutableByteSpan& out) const = 0;
};

/// Certificates kept in the stack's persistent storage ("f/<fabric>/r", "/i", "/n").
class PersistentStorageOpCertStore : public OperationalCertificateStore {
 public:
  ~PersistentStorageOpCertStore() override { RevertPendingOpCerts(); }

  CHIP_ERROR Init(PersistentStorageDelegate* storage) {
    if (storage == nullptr) {
      return CHIP_ERROR_INVALID_ARGUMENT;
    }
    mStorage = storage;
    return CHIP_NO_ERROR;
  }

  bool HasPendingRootCert() const override { return mPendingRcac.size() > 0; }
  bool HasPendingNocChain() const override { return mPendingNoc.size() > 0; }
  bool HasCertificateForFabric(FabricIndex fabric_index, CertChainElement element) const override;
  CHIP_ERROR AddNewTrustedRootCertForFabric(FabricIndex fabric_index,
                                            const ByteSpan& rcac) override;
  CHIP_ERROR AddNewOpCertsForFabric(FabricIndex fabric_index,
                                    const ByteSpan& noc,
                                    const ByteSpan& icac) override;
  CHIP_ERROR UpdateOpCertsForFabric(FabricIndex fabric_index,
                                    const ByteSpan& noc,
                                    const ByteSpan& icac) override;
  CHIP_ERROR CommitOpCertsForFabric(FabricIndex fabric_index) override;
  CHIP_ERROR RemoveOpCertsForFabric(FabricIndex fabric_index) override;
  void RevertPendingOpCerts() override;
  void RevertPendingOpCertsExceptRoot() override;
  CHIP_ERROR GetCertificate(FabricIndex fabric_index,
                            CertChainElement element,
                            MutableByteSpan& out) const override;

 private:
  /// A pending certificate on the heap.
  class Pending {
   public:
    ~Pending() { Clear(); }
    CHIP_ERROR Set(const ByteSpan& cert);
    void Clear();
    size_t size() const { return mLength; }
    ByteSpan Get() const { return ByteSpan(mData, mLength); }

   private:
    uint8_t* mData = nullptr;
    size_t mLength = 0;
  };

  const Pending* PendingFor(FabricIndex fabric_index, CertChainElement element) const;

  PersistentStorageDelegate* mStorage = nullptr;
  FabricIndex mPendingFabricIndex = kUndefinedFabricIndex;
  Pending mPendingRcac;
  Pending mPendingIcac;
  Pending mPendingNoc;
  bool mPendingIsUpdate = false;
  /// An update without an ICAC removes the stored one at commit.
  bool mPendingIcacRemoval = false;
};

}  // namespace Credentials
}  // namespace chip
