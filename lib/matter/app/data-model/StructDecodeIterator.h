/// Walks the members of a TLV structure by context tag, for the generated decoders: the reader is
/// positioned on the structure; Next gives each context-tagged member in turn (others are
/// skipped) and CHIP_END_OF_TLV after the last one, with the reader back outside the structure.
#pragma once

#include <stdint.h>

#include "matter/core/CodeUtils.h"
#include "matter/tlv/TLV.h"

/// A structure that lacks a mandatory field.
#define CHIP_ERROR_IM_MALFORMED_COMMAND_FIELDS CHIP_ERROR_MESSAGE_INCOMPLETE

namespace chip {
namespace app {
namespace DataModel {

class StructDecodeIterator {
 public:
  explicit StructDecodeIterator(TLV::TLVReader& reader) : mReader(reader) {}

  CHIP_ERROR Next(uint8_t& context_tag) {
    if (!mEntered) {
      VerifyOrReturnError(mReader.GetType() == TLV::kTLVType_Structure, CHIP_ERROR_WRONG_TLV_TYPE);
      ReturnErrorOnFailure(mReader.EnterContainer(mOuter));
      mEntered = true;
    }
    for (;;) {
      const CHIP_ERROR err = mReader.Next();
      if (err == CHIP_END_OF_TLV) {
        ReturnErrorOnFailure(mReader.ExitContainer(mOuter));
        return CHIP_END_OF_TLV;
      }
      ReturnErrorOnFailure(err);
      const TLV::Tag tag = mReader.GetTag();
      if (TLV::IsContextTag(tag)) {
        context_tag = static_cast<uint8_t>(TLV::TagNumFromTag(tag));
        return CHIP_NO_ERROR;
      }
    }
  }

 private:
  TLV::TLVReader& mReader;
  TLV::TLVType mOuter = TLV::kTLVType_NotSpecified;
  bool mEntered = false;
};

}  // namespace DataModel
}  // namespace app
}  // namespace chip
