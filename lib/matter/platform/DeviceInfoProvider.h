/// Where the stack reads the device's descriptive information from (DeviceInfoProvider, as the
/// Matter SDK names it): fixed labels and user labels per endpoint, supported locales and calendar
/// types. User labels are kept in the stack's persistent storage, set by SetStorageDelegate before
/// first use. Iterators come from the stack's heap (null when there is no room) and are given
/// back with Release. On the Matter thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/core/Span.h"

namespace chip {
namespace DeviceLayer {

/// Time Format Localization's CalendarTypeEnum.
enum class CalendarTypeEnum : uint8_t {
  kBuddhist = 0,
  kChinese = 1,
  kCoptic = 2,
  kEthiopian = 3,
  kGregorian = 4,
  kHebrew = 5,
  kIndian = 6,
  kIslamic = 7,
  kJapanese = 8,
  kKorean = 9,
  kPersian = 10,
  kTaiwanese = 11,
};

class DeviceInfoProvider {
 public:
  /// A label and its value (spans into the iterator's own buffers, valid until its next Next).
  struct LabelType {
    CharSpan label;
    CharSpan value;
  };
  using FixedLabelType = LabelType;
  using UserLabelType = LabelType;

  static constexpr size_t kMaxLabelNameLength = 16;
  static constexpr size_t kMaxLabelValueLength = 16;
  static constexpr size_t kMaxUserLabelListLength = 10;

  template <typename T>
  class Iterator {
   public:
    virtual ~Iterator() = default;
    virtual size_t Count() = 0;
    /// The next item; false at the end.
    virtual bool Next(T& item) = 0;
    virtual void Release() = 0;
  };
  using FixedLabelIterator = Iterator<FixedLabelType>;
  using UserLabelIterator = Iterator<UserLabelType>;
  using SupportedLocalesIterator = Iterator<CharSpan>;
  using SupportedCalendarTypesIterator = Iterator<CalendarTypeEnum>;

  virtual ~DeviceInfoProvider() = default;

  void SetStorageDelegate(PersistentStorageDelegate* storage) { mStorage = storage; }

  /// Replaces the user labels of `endpoint` with `labels` (at most kMaxUserLabelListLength).
  CHIP_ERROR SetUserLabelList(EndpointId endpoint, Span<const UserLabelType> labels);
  CHIP_ERROR ClearUserLabelList(EndpointId endpoint);
  CHIP_ERROR AppendUserLabel(EndpointId endpoint, const UserLabelType& label);

  virtual FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) = 0;
  virtual UserLabelIterator* IterateUserLabel(EndpointId endpoint) = 0;
  virtual SupportedLocalesIterator* IterateSupportedLocales() = 0;
  virtual SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() = 0;

 protected:
  PersistentStorageDelegate* mStorage = nullptr;

  virtual CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t length) = 0;
  virtual CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& length) = 0;
  virtual CHIP_ERROR SetUserLabelAt(EndpointId endpoint,
                                    size_t index,
                                    const UserLabelType& label) = 0;
  virtual CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) = 0;
};

DeviceInfoProvider* GetDeviceInfoProvider();
void SetDeviceInfoProvider(DeviceInfoProvider* provider);

}  // namespace DeviceLayer
}  // namespace chip
