/// What a cluster's command code answers through (CommandHandler, as the Matter SDK names it):
/// a status or a response for the command's path, and what it needs to know about the invoking
/// session. The interaction model implements it for each invoke request; tests implement it to
/// call the data model directly.
#pragma once

#include "matter/access/Privilege.h"
#include "matter/app/ConcreteAttributePath.h"
#include "matter/core/CHIPError.h"
#include "matter/core/Span.h"
#include "matter/protocols/interaction_model/StatusCode.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace app {

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;

  /// Answers the command with a status (a command gets exactly one answer).
  virtual void AddStatus(const ConcreteCommandPath& path,
                         const Protocols::InteractionModel::ClusterStatusCode& status,
                         const char* context = nullptr) = 0;
  void AddClusterSpecificSuccess(const ConcreteCommandPath& path, uint8_t code) {
    AddStatus(path, Protocols::InteractionModel::ClusterStatusCode::ClusterSpecificSuccess(code));
  }
  void AddClusterSpecificFailure(const ConcreteCommandPath& path, uint8_t code) {
    AddStatus(path, Protocols::InteractionModel::ClusterStatusCode::ClusterSpecificFailure(code));
  }

  /// Answers the command with the response `data` (a generated Commands::X::Type). A response
  /// that cannot be encoded is answered with Failure instead.
  template <typename CommandData>
  void AddResponse(const ConcreteCommandPath& path, const CommandData& data) {
    auto encode = [&data](TLV::TLVWriter& writer, TLV::Tag tag) {
      return data.Encode(writer, tag);
    };
    const CHIP_ERROR err = AddResponseData(
        path, CommandData::GetCommandId(), LambdaResponseEncoder<decltype(encode)>(encode));
    if (err != CHIP_NO_ERROR) {
      AddStatus(path, Protocols::InteractionModel::Status::Failure);
    }
  }

  /// The fabric of the invoking session (kUndefinedFabricIndex for a PASE session before a
  /// fabric is added).
  virtual FabricIndex GetAccessingFabricIndex() const = 0;
  virtual Access::SubjectDescriptor GetSubjectDescriptor() const = 0;
  /// The invoking secure session's attestation challenge (empty when there is none).
  virtual ByteSpan GetAttestationChallenge() const { return ByteSpan(); }
  /// True when the command came in a timed invoke.
  virtual bool IsTimedInvoke() const { return false; }

 protected:
  /// Encodes a response's fields: calls `encode(writer, tag)` with the writer and tag of the
  /// response's CommandFields.
  class ResponseEncoder {
   public:
    virtual ~ResponseEncoder() = default;
    virtual CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag) const = 0;
  };
  template <typename F>
  class LambdaResponseEncoder : public ResponseEncoder {
   public:
    explicit LambdaResponseEncoder(const F& f) : mF(f) {}
    CHIP_ERROR Encode(TLV::TLVWriter& writer, TLV::Tag tag) const override {
      return mF(writer, tag);
    }

   private:
    const F& mF;
  };
  virtual CHIP_ERROR AddResponseData(const ConcreteCommandPath& path,
                                     CommandId response_id,
                                     const ResponseEncoder& encoder) = 0;
};

/// The generated dispatch: decodes the command's fields from `data` (positioned on the
/// CommandFields structure) and calls the cluster's command callback. An unknown cluster:
/// UnsupportedCluster; an unknown command: UnsupportedCommand; fields that do not decode or a
/// command the callback did not handle: InvalidCommand.
void DispatchSingleClusterCommand(const ConcreteCommandPath& path,
                                  TLV::TLVReader& data,
                                  CommandHandler* command_obj);

}  // namespace app
}  // namespace chip
