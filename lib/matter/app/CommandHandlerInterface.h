/// A cluster's code handling its commands itself (CommandHandlerInterface, as the Matter SDK
/// names it), ahead of the generated dispatch: registered for a cluster on one endpoint or on
/// all, it is offered each command of that cluster and marks the ones it handled. On the Matter
/// thread.
#pragma once

#include "matter/app/CommandHandler.h"
#include "matter/app/ConcreteAttributePath.h"
#include "matter/core/Optional.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace app {

class CommandHandlerInterface {
 public:
  struct HandlerContext {
    HandlerContext(CommandHandler& handler,
                   const ConcreteCommandPath& path,
                   TLV::TLVReader& payload)
        : mCommandHandler(handler), mRequestPath(path), mPayload(payload) {}
    void SetCommandHandled() { mCommandHandled = true; }

    CommandHandler& mCommandHandler;
    const ConcreteCommandPath& mRequestPath;
    TLV::TLVReader& mPayload;
    bool mCommandHandled = false;
  };

  CommandHandlerInterface(Optional<EndpointId> endpoint, ClusterId cluster)
      : mEndpointId(endpoint), mClusterId(cluster) {}
  virtual ~CommandHandlerInterface() = default;

  /// Handles the command (answering through the context's handler) and calls
  /// SetCommandHandled, or leaves it to the generated dispatch.
  virtual void InvokeCommand(HandlerContext& context) = 0;

  /// Decodes the payload as `RequestT` and runs `f(context, request)`; fields that do not
  /// decode are answered InvalidCommand. Either way the command is handled.
  template <typename RequestT, typename F>
  void HandleCommand(HandlerContext& context, F f) {
    RequestT request;
    if (DataModel::Decode(context.mPayload, request) != CHIP_NO_ERROR) {
      context.mCommandHandler.AddStatus(context.mRequestPath,
                                        Protocols::InteractionModel::Status::InvalidCommand);
    } else {
      f(context, request);
    }
    context.SetCommandHandled();
  }

  bool Matches(EndpointId endpoint, ClusterId cluster) const {
    return mClusterId == cluster && (!mEndpointId.HasValue() || mEndpointId.Value() == endpoint);
  }
  CommandHandlerInterface* GetNext() const { return mNext; }
  void SetNext(CommandHandlerInterface* next) { mNext = next; }

 private:
  Optional<EndpointId> mEndpointId;
  ClusterId mClusterId;
  CommandHandlerInterface* mNext = nullptr;
};

class CommandHandlerInterfaceRegistry {
 public:
  static CommandHandlerInterfaceRegistry& Instance();
  bool RegisterCommandHandler(CommandHandlerInterface* handler);
  void UnregisterCommandHandler(CommandHandlerInterface* handler);
  CommandHandlerInterface* GetCommandHandler(EndpointId endpoint, ClusterId cluster);

 private:
  CommandHandlerInterface* mList = nullptr;
};

}  // namespace app
}  // namespace chip
