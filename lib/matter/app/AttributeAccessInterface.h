/// A cluster's code serving its attributes (AttributeAccessInterface, as the Matter SDK names
/// it): registered for a cluster on one endpoint or on all of them, it is asked before the
/// attribute store. Read encodes the value (encoding nothing lets the store answer); Write
/// decodes it (decoding nothing lets the store take it). Errors become the read's or write's
/// status (CHIP_ERROR_IM_GLOBAL_STATUS carries one). On the Matter thread.
#pragma once

#include "matter/app/AttributeValueDecoder.h"
#include "matter/app/AttributeValueEncoder.h"
#include "matter/app/ConcreteAttributePath.h"
#include "matter/core/Optional.h"
#include "matter/protocols/interaction_model/StatusCode.h"

/// An interaction-model status as a CHIP error (part 5), and back.
#define CHIP_ERROR_IM_GLOBAL_STATUS(status)                      \
  ::chip::ChipError(::chip::ChipError::SdkPart::kIMGlobalStatus, \
                    static_cast<uint8_t>(::chip::Protocols::InteractionModel::Status::status))
#define CHIP_ERROR_IM_GLOBAL_STATUS_VALUE(status_value) \
  ::chip::ChipError(::chip::ChipError::SdkPart::kIMGlobalStatus, static_cast<uint8_t>(status_value))

namespace chip {
namespace app {

/// The status an error of an attribute access or command means to a peer.
Protocols::InteractionModel::Status StatusFromError(CHIP_ERROR err);

class AttributeAccessInterface {
 public:
  /// `endpoint` missing: every endpoint of the cluster.
  AttributeAccessInterface(Optional<EndpointId> endpoint, ClusterId cluster)
      : mEndpointId(endpoint), mClusterId(cluster) {}
  virtual ~AttributeAccessInterface() = default;

  virtual CHIP_ERROR Read(const ConcreteReadAttributePath& path,
                          AttributeValueEncoder& encoder) = 0;
  virtual CHIP_ERROR Write(const ConcreteDataAttributePath&, AttributeValueDecoder&) {
    return CHIP_NO_ERROR;
  }

  bool Matches(EndpointId endpoint, ClusterId cluster) const {
    return mClusterId == cluster && (!mEndpointId.HasValue() || mEndpointId.Value() == endpoint);
  }
  /// True when registered for one endpoint (rather than all).
  bool ForOneEndpoint() const { return mEndpointId.HasValue(); }
  AttributeAccessInterface* GetNext() const { return mNext; }
  void SetNext(AttributeAccessInterface* next) { mNext = next; }

 private:
  Optional<EndpointId> mEndpointId;
  ClusterId mClusterId;
  AttributeAccessInterface* mNext = nullptr;
};

class AttributeAccessInterfaceRegistry {
 public:
  static AttributeAccessInterfaceRegistry& Instance();
  /// False when one is registered already for the same endpoint and cluster.
  bool Register(AttributeAccessInterface* attr_access);
  void Unregister(AttributeAccessInterface* attr_access);
  /// The interface for (endpoint, cluster): one for that endpoint first, else one for all.
  AttributeAccessInterface* Get(EndpointId endpoint, ClusterId cluster);

 private:
  AttributeAccessInterface* mList = nullptr;
};

}  // namespace app
}  // namespace chip
