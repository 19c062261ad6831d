/// The device's descriptive information: user labels per endpoint kept in the stack's persistent
/// storage (count at "g/userlbl/<endpoint>", label i at "g/userlbl/<endpoint>/<i>" as a TLV
/// structure of label [0] and value [1], at most 42 bytes), no fixed labels, the locales
/// "en-US", "zh-CN", "ru-RU" and the Gregorian calendar.
#pragma once

#include "matter/platform/DeviceInfoProvider.h"

namespace chip {
namespace DeviceLayer {
namespace VYX {

class DeviceInfoProviderImpl final : public DeviceInfoProvider {
 public:
  static constexpr size_t kUserLabelTLVMaxSize = 42;

  FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) override;
  UserLabelIterator* IterateUserLabel(EndpointId endpoint) override;
  SupportedLocalesIterator* IterateSupportedLocales() override;
  SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() override;

  CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t length) override;
  CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& length) override;
  CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index, const UserLabelType& label) override;
  CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) override;

  /// Label `index` of `endpoint` into the two 17-byte buffers (cut to 16 characters).
  CHIP_ERROR ReadUserLabelAt(EndpointId endpoint, size_t index, char* label, char* value);
};

DeviceInfoProvider& GetDeviceInfoProvider();

}  // namespace VYX
}  // namespace DeviceLayer
}  // namespace chip
