/// How a written attribute value reaches a cluster's code (AttributeValueDecoder, as the Matter
/// SDK names it): the TLV element of the write, and the writer's subject.
#pragma once

#include "matter/access/Privilege.h"
#include "matter/app/data-model/Decode.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace app {

class AttributeValueDecoder {
 public:
  AttributeValueDecoder(TLV::TLVReader& reader, const Access::SubjectDescriptor& subject)
      : mReader(reader), mSubject(subject) {}

  template <typename T>
  CHIP_ERROR Decode(T& value) {
    mTriedDecode = true;
    return DataModel::Decode(mReader, value);
  }
  bool WillDecodeNull() const { return mReader.GetType() == TLV::kTLVType_Null; }
  bool TriedDecode() const { return mTriedDecode; }
  FabricIndex AccessingFabricIndex() const { return mSubject.fabricIndex; }
  const Access::SubjectDescriptor& GetSubjectDescriptor() const { return mSubject; }
  TLV::TLVReader& Reader() { return mReader; }

 private:
  TLV::TLVReader& mReader;
  Access::SubjectDescriptor mSubject;
  bool mTriedDecode = false;
};

}  // namespace app
}  // namespace chip
