/// Paths of the data model, as the Matter SDK names them: a concrete (non-wildcard) cluster,
/// attribute or command of an endpoint. Value types.
#pragma once

#include "matter/core/DataModelTypes.h"
#include "matter/core/Optional.h"

namespace chip {
namespace app {

struct ConcreteClusterPath {
  constexpr ConcreteClusterPath() = default;
  constexpr ConcreteClusterPath(EndpointId endpoint, ClusterId cluster)
      : mEndpointId(endpoint), mClusterId(cluster) {}
  bool operator==(const ConcreteClusterPath& other) const {
    return mEndpointId == other.mEndpointId && mClusterId == other.mClusterId;
  }

  EndpointId mEndpointId = kInvalidEndpointId;
  ClusterId mClusterId = kInvalidClusterId;
};

struct ConcreteAttributePath : public ConcreteClusterPath {
  constexpr ConcreteAttributePath() = default;
  constexpr ConcreteAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute)
      : ConcreteClusterPath(endpoint, cluster), mAttributeId(attribute) {}
  bool operator==(const ConcreteAttributePath& other) const {
    return ConcreteClusterPath::operator==(other) && mAttributeId == other.mAttributeId;
  }

  AttributeId mAttributeId = kInvalidAttributeId;
};

/// An attribute path of a read, optionally naming one item of a list.
struct ConcreteReadAttributePath : public ConcreteAttributePath {
  ConcreteReadAttributePath() = default;
  ConcreteReadAttributePath(const ConcreteAttributePath& path)
      : ConcreteAttributePath(path) {}  // NOLINT
  ConcreteReadAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute)
      : ConcreteAttributePath(endpoint, cluster, attribute) {}

  Optional<ListIndex> mListIndex;
};

/// An attribute path of a write, with what a list write does.
struct ConcreteDataAttributePath : public ConcreteAttributePath {
  enum class ListOperation : uint8_t {
    NotList,     // the whole attribute
    ReplaceAll,  // a whole list
    AppendItem,  // one item appended to a list
  };
  ConcreteDataAttributePath() = default;
  ConcreteDataAttributePath(const ConcreteAttributePath& path)
      : ConcreteAttributePath(path) {}  // NOLINT
  ConcreteDataAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute)
      : ConcreteAttributePath(endpoint, cluster, attribute) {}
  bool IsListOperation() const { return mListOp != ListOperation::NotList; }
  bool IsListItemOperation() const { return mListOp == ListOperation::AppendItem; }

  ListOperation mListOp = ListOperation::NotList;
};

struct ConcreteCommandPath {
  constexpr ConcreteCommandPath() = default;
  constexpr ConcreteCommandPath(EndpointId endpoint, ClusterId cluster, CommandId command)
      : mEndpointId(endpoint), mClusterId(cluster), mCommandId(command) {}
  bool operator==(const ConcreteCommandPath& other) const {
    return mEndpointId == other.mEndpointId && mClusterId == other.mClusterId &&
           mCommandId == other.mCommandId;
  }

  EndpointId mEndpointId = kInvalidEndpointId;
  ClusterId mClusterId = kInvalidClusterId;
  CommandId mCommandId = kInvalidCommandId;
};

struct ConcreteEventPath : public ConcreteClusterPath {
  ConcreteEventPath() = default;
  ConcreteEventPath(EndpointId endpoint, ClusterId cluster, EventId event)
      : ConcreteClusterPath(endpoint, cluster), mEventId(event) {}

  EventId mEventId = 0;
};

}  // namespace app
}  // namespace chip
