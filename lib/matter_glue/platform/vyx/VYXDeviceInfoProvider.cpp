/*
 * Provides the device-information iterators and keeps user labels in the stack's key-value storage
 * mStorage. Each label is one TLV structure per index, and a separate per-endpoint count records
 * how many there are; every storage method returns CHIP_ERROR_INCORRECT_STATE while mStorage is
 * null. Iterators are made with Platform::New and delete themselves in Release, so a caller must
 * call Release exactly once on each. The user-label iterator reads the count once when it is
 * built, then one label per Next through ReadUserLabelAt into its own buffers.
 */
#include "matter_glue/platform/vyx/VYXDeviceInfoProvider.h"

#include <string.h>

#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/DefaultStorageKeyAllocator.h"
#include "matter/tlv/TLV.h"

namespace chip {
namespace DeviceLayer {
namespace VYX {

namespace {

constexpr TLV::Tag kLabelTag = TLV::ContextTag(0);
constexpr TLV::Tag kValueTag = TLV::ContextTag(1);
// One byte more than the longest label name, for the terminator; CopyCut and both iterator buffers
// depend on this size.
constexpr size_t kTextBuffer = DeviceInfoProvider::kMaxLabelNameLength + 1;

// Copies at most 16 characters of `text` into a 17-byte buffer.
void CopyCut(CharSpan text, char* out) {
  // Example: a 20-character text gives length 16 and out[16] = 0. An empty span writes only the
  // terminator, and memcpy is skipped so its possibly null data pointer is never passed.
  const size_t length = text.size() < kTextBuffer - 1 ? text.size() : kTextBuffer - 1;
  if (length > 0) {
    memcpy(out, text.data(), length);
  }
  out[length] = '\0';
}

class FixedLabelIteratorImpl final : public DeviceInfoProvider::FixedLabelIterator {
 public:
  // No fixed labels on any endpoint: the count is 0 and Next fails at once.
  size_t Count() override { return 0; }
  bool Next(DeviceInfoProvider::FixedLabelType&) override { return false; }
  void Release() override { Platform::Delete(this); }
};

class UserLabelIteratorImpl final : public DeviceInfoProvider::UserLabelIterator {
 public:
  UserLabelIteratorImpl(DeviceInfoProviderImpl& provider, EndpointId endpoint)
      : mProvider(provider), mEndpoint(endpoint) {
    // A missing count key or a storage error counts as zero labels, so an endpoint never given
    // labels iterates as empty instead of failing.
    if (mProvider.GetUserLabelLength(endpoint, mTotal) != CHIP_NO_ERROR) {
      mTotal = 0;
    }
  }
  size_t Count() override { return mTotal; }
  bool Next(DeviceInfoProvider::UserLabelType& output) override {
    if (mIndex >= mTotal) {
      return false;
    }
    if (mProvider.ReadUserLabelAt(mEndpoint, mIndex, mLabel, mValue) != CHIP_NO_ERROR) {
      mIndex = mTotal;  // stops at the first label that cannot be read
      return false;
    }
    // These spans point into the iterator's own buffers, so the next Next call overwrites them and
    // Release frees them.
    output.label = CharSpan(mLabel, strlen(mLabel));
    output.value = CharSpan(mValue, strlen(mValue));
    mIndex++;
    return true;
  }
  void Release() override { Platform::Delete(this); }

 private:
  DeviceInfoProviderImpl& mProvider;
  EndpointId mEndpoint;
  size_t mIndex = 0;
  size_t mTotal = 0;
  char mLabel[kTextBuffer] = {};
  char mValue[kTextBuffer] = {};
};

class SupportedLocalesIteratorImpl final : public DeviceInfoProvider::SupportedLocalesIterator {
 public:
  // Taken from the array, so adding a locale to kLocales changes the count with it.
  size_t Count() override { return sizeof(kLocales) / sizeof(kLocales[0]); }
  bool Next(CharSpan& output) override {
    if (mIndex >= Count()) {
      return false;
    }
    output = CharSpan(kLocales[mIndex], strlen(kLocales[mIndex]));
    mIndex++;
    return true;
  }
  void Release() override { Platform::Delete(this); }

 private:
  static constexpr const char* kLocales[] = {"en-US", "zh-CN", "ru-RU"};
  size_t mIndex = 0;
};

class SupportedCalendarTypesIteratorImpl final
    : public DeviceInfoProvider::SupportedCalendarTypesIterator {
 public:
  // Gregorian only: one item, handed out once per iterator.
  size_t Count() override { return 1; }
  bool Next(CalendarTypeEnum& output) override {
    if (mIndex >= Count()) {
      return false;
    }
    output = CalendarTypeEnum::kGregorian;
    mIndex++;
    return true;
  }
  void Release() override { Platform::Delete(this); }

 private:
  size_t mIndex = 0;
};

}  // namespace

DeviceInfoProvider& GetDeviceInfoProvider() {
  static DeviceInfoProviderImpl instance;
  return instance;
}

// The endpoint is ignored; every endpoint gets the same empty iterator.
DeviceInfoProvider::FixedLabelIterator* DeviceInfoProviderImpl::IterateFixedLabel(EndpointId) {
  return Platform::New<FixedLabelIteratorImpl>();
}

DeviceInfoProvider::UserLabelIterator* DeviceInfoProviderImpl::IterateUserLabel(
    EndpointId endpoint) {
  return Platform::New<UserLabelIteratorImpl>(*this, endpoint);
}

DeviceInfoProvider::SupportedLocalesIterator* DeviceInfoProviderImpl::IterateSupportedLocales() {
  return Platform::New<SupportedLocalesIteratorImpl>();
}

DeviceInfoProvider::SupportedCalendarTypesIterator*
DeviceInfoProviderImpl::IterateSupportedCalendarTypes() {
  return Platform::New<SupportedCalendarTypesIteratorImpl>();
}

// Written as exactly 4 bytes, the only width GetUserLabelLength accepts when it reads the count
// back.
CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelLength(EndpointId endpoint, size_t length) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  const uint32_t value = static_cast<uint32_t>(length);
  return mStorage->SyncSetKeyValue(
      DefaultStorageKeyAllocator::UserLabelLengthKey(endpoint).KeyName(), &value, sizeof(value));
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelLength(EndpointId endpoint, size_t& length) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  uint32_t value = 0;
  uint16_t size = sizeof(value);
  ReturnErrorOnFailure(mStorage->SyncGetKeyValue(
      DefaultStorageKeyAllocator::UserLabelLengthKey(endpoint).KeyName(), &value, size));
  // A stored count of any other width, for example 2 bytes, is refused as
  // CHIP_ERROR_INVALID_ARGUMENT instead of being misread.
  VerifyOrReturnError(size == sizeof(value), CHIP_ERROR_INVALID_ARGUMENT);
  length = value;
  return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelAt(EndpointId endpoint,
                                                  size_t index,
                                                  const UserLabelType& label) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // The structure's control bytes plus both strings must fit in 42 bytes; when they do not, one of
  // the writer calls fails and nothing is stored.
  uint8_t buffer[kUserLabelTLVMaxSize];
  TLV::TLVWriter writer;
  writer.Init(buffer, sizeof(buffer));
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(kLabelTag, label.label));
  ReturnErrorOnFailure(writer.Put(kValueTag, label.value));
  ReturnErrorOnFailure(writer.EndContainer(outer));
  // Only the bytes written are stored, so the record's size changes with the lengths of the two
  // texts.
  return mStorage->SyncSetKeyValue(
      DefaultStorageKeyAllocator::UserLabelIndexKey(endpoint, static_cast<uint32_t>(index))
          .KeyName(),
      buffer,
      static_cast<uint16_t>(writer.GetLengthWritten()));
}

// Removes only the label record; the count is adjusted separately through SetUserLabelLength.
CHIP_ERROR DeviceInfoProviderImpl::DeleteUserLabelAt(EndpointId endpoint, size_t index) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  return mStorage->SyncDeleteKeyValue(
      DefaultStorageKeyAllocator::UserLabelIndexKey(endpoint, static_cast<uint32_t>(index))
          .KeyName());
}

CHIP_ERROR DeviceInfoProviderImpl::ReadUserLabelAt(EndpointId endpoint,
                                                   size_t index,
                                                   char* label,
                                                   char* value) {
  VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
  uint8_t buffer[kUserLabelTLVMaxSize];
  uint16_t size = sizeof(buffer);
  ReturnErrorOnFailure(mStorage->SyncGetKeyValue(
      DefaultStorageKeyAllocator::UserLabelIndexKey(endpoint, static_cast<uint32_t>(index))
          .KeyName(),
      buffer,
      size));
  TLV::TLVReader reader;
  // The reader is limited to the size the storage reported, not to the whole buffer.
  reader.Init(buffer, size);
  TLV::TLVType outer;
  CharSpan text;
  // Expects exactly the layout SetUserLabelAt writes: an anonymous structure with tag 0 and then
  // tag 1. Any other order or tag fails, and a text longer than 16 characters comes back shortened
  // by CopyCut.
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ReturnErrorOnFailure(reader.Next(kLabelTag));
  ReturnErrorOnFailure(reader.Get(text));
  CopyCut(text, label);
  ReturnErrorOnFailure(reader.Next(kValueTag));
  ReturnErrorOnFailure(reader.Get(text));
  CopyCut(text, value);
  // Leaving the container checks that the structure is closed properly; label and value are
  // already in the buffers even when this check fails.
  return reader.ExitContainer(outer);
}

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip
