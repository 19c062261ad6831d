/// The interaction model's status codes, as the Matter SDK names them
/// (Protocols::InteractionModel::Status): the answer to every attribute access and command.
#pragma once

#include <stdint.h>

namespace chip {
namespace Protocols {
namespace InteractionModel {

// Each enumerator is the one-byte code sent on the wire. The numbering has gaps, so a byte cast to
// Status from outside this list is a value with no name here.
enum class Status : uint8_t {
  Success = 0x00,
  Failure = 0x01,
  InvalidSubscription = 0x7D,
  UnsupportedAccess = 0x7E,
  UnsupportedEndpoint = 0x7F,
  InvalidAction = 0x80,
  UnsupportedCommand = 0x81,
  InvalidCommand = 0x85,
  UnsupportedAttribute = 0x86,
  ConstraintError = 0x87,
  UnsupportedWrite = 0x88,
  ResourceExhausted = 0x89,
  NotFound = 0x8B,
  UnreportableAttribute = 0x8C,
  InvalidDataType = 0x8D,
  UnsupportedRead = 0x8F,
  DataVersionMismatch = 0x92,
  Timeout = 0x94,
  UnsupportedNode = 0x9B,
  Busy = 0x9C,
  AccessRestricted = 0x9D,
  UnsupportedCluster = 0xC3,
  NoUpstreamSubscription = 0xC5,
  NeedsTimedInteraction = 0xC6,
  UnsupportedEvent = 0xC7,
  PathsExhausted = 0xC8,
  TimedRequestMismatch = 0xC9,
  FailsafeRequired = 0xCA,
  InvalidInState = 0xCB,
  NoCommandResponse = 0xCC,
  DynamicConstraintError = 0xCF,
};

/// A status with an optional cluster-specific status code.
class ClusterStatusCode {
 public:
  // Left implicit, so a bare Status can be returned wherever a ClusterStatusCode is expected. Such
  // a value carries no cluster-specific code.
  constexpr ClusterStatusCode(Status status) : mStatus(status) {}  // NOLINT
  static constexpr ClusterStatusCode ClusterSpecificSuccess(uint8_t code) {
    return ClusterStatusCode(Status::Success, code);
  }
  static constexpr ClusterStatusCode ClusterSpecificFailure(uint8_t code) {
    return ClusterStatusCode(Status::Failure, code);
  }
  constexpr Status GetStatus() const { return mStatus; }
  constexpr bool HasClusterSpecificCode() const { return mHasCode; }
  constexpr uint8_t GetClusterSpecificCode() const { return mCode; }
  // Looks only at the status, so ClusterSpecificSuccess(3) counts as success and
  // ClusterSpecificFailure(3) does not.
  constexpr bool IsSuccess() const { return mStatus == Status::Success; }

 private:
  // Private, so a cluster-specific code can only be paired with Success or Failure, through the
  // two factories above.
  constexpr ClusterStatusCode(Status status, uint8_t code)
      : mStatus(status), mCode(code), mHasCode(true) {}
  Status mStatus;
  // Stays 0 for a plain status. A genuine code of 0 reads the same, so check
  // HasClusterSpecificCode before relying on GetClusterSpecificCode.
  uint8_t mCode = 0;
  bool mHasCode = false;
};

}  // namespace InteractionModel
}  // namespace Protocols
}  // namespace chip
