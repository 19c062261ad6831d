/// How an attribute's value is written into a read's report (AttributeValueEncoder, as the Matter
/// SDK names it): one TLV element under the tag the interaction model chose, for the accessing
/// fabric. Lists are written whole with EncodeList; fabric-scoped lists of a fabric-filtered read
/// hold only the accessing fabric's entries (the cluster's code asks IsFabricFiltered()).
#pragma once

#include "matter/app/ConcreteAttributePath.h"
#include "matter/app/data-model/Encode.h"
#include "matter/core/CodeUtils.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace app {

class AttributeValueEncoder {
 public:
  /// Encodes list items as anonymous elements of the list being written.
  class ListEncodeHelper {
   public:
    explicit ListEncodeHelper(AttributeValueEncoder& encoder) : mEncoder(encoder) {}
    template <typename T>
    CHIP_ERROR Encode(const T& item) const {
      return DataModel::Encode(mEncoder.mWriter, TLV::AnonymousTag(), item);
    }
    FabricIndex AccessingFabricIndex() const { return mEncoder.mAccessingFabricIndex; }
    bool IsFabricFiltered() const { return mEncoder.mFabricFiltered; }

   private:
    AttributeValueEncoder& mEncoder;
  };

  AttributeValueEncoder(TLV::TLVWriter& writer,
                        TLV::Tag tag,
                        FabricIndex accessing_fabric,
                        const ConcreteAttributePath& path,
                        bool fabric_filtered = true)
      : mWriter(writer),
        mTag(tag),
        mAccessingFabricIndex(accessing_fabric),
        mPath(path),
        mFabricFiltered(fabric_filtered) {}

  template <typename T>
  CHIP_ERROR Encode(const T& value) {
    mTriedEncode = true;
    return DataModel::Encode(mWriter, mTag, value);
  }
  CHIP_ERROR EncodeNull() {
    mTriedEncode = true;
    return mWriter.PutNull(mTag);
  }
  CHIP_ERROR EncodeEmptyList() {
    return EncodeList([](const ListEncodeHelper&) { return CHIP_NO_ERROR; });
  }
  /// `items(helper)` encodes the items with helper.Encode(item).
  template <typename F>
  CHIP_ERROR EncodeList(F items) {
    mTriedEncode = true;
    TLV::TLVType outer;
    ReturnErrorOnFailure(mWriter.StartContainer(mTag, TLV::kTLVType_Array, outer));
    ReturnErrorOnFailure(items(ListEncodeHelper(*this)));
    return mWriter.EndContainer(outer);
  }

  /// True once something was encoded (a cluster's code that encodes nothing lets the attribute
  /// store answer).
  bool TriedEncode() const { return mTriedEncode; }
  FabricIndex AccessingFabricIndex() const { return mAccessingFabricIndex; }
  bool IsFabricFiltered() const { return mFabricFiltered; }
  const ConcreteAttributePath& GetPath() const { return mPath; }
  TLV::TLVWriter& Writer() { return mWriter; }
  TLV::Tag GetTag() const { return mTag; }

 private:
  TLV::TLVWriter& mWriter;
  TLV::Tag mTag;
  FabricIndex mAccessingFabricIndex;
  ConcreteAttributePath mPath;
  bool mFabricFiltered;
  bool mTriedEncode = false;
};

}  // namespace app
}  // namespace chip
