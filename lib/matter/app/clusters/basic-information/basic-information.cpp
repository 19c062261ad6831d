// The Basic Information cluster server: the device's identity from the device-instance-info
// provider and the configuration manager; NodeLabel and LocalConfigDisabled are the attribute
// store's (non-volatile); Location is the configuration manager's country code.
#include <string.h>

#include "app-common/zap-generated/cluster-objects.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/InteractionModelEngine.h"
#include "matter/app/clusters/PluginInit.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/core/Logging.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::BasicInformation;
using chip::Protocols::InteractionModel::Status;

namespace {

// Encoded as is for DataModelRevision and not read from the platform.
constexpr uint16_t kDataModelRevision = 17;
constexpr uint32_t kMatterRevision = 0x01030000;  // 1.3.0
constexpr uint16_t kMaxPathsPerInvoke = InteractionModelEngine::kMaxPathsPerInvoke;
// The CapabilityMinima values are fixed here and are only reported. Nothing in this file enforces
// them.
constexpr uint16_t kCaseSessionsPerFabric = 3;
constexpr uint16_t kSubscriptionsPerFabric = 3;
// The reported Location when the stored country code cannot be read or is not exactly two
// characters long.
constexpr char kUnknownLocation[] = "XX";

// A text getter of the provider, its value encoded (a failure: its error).
CHIP_ERROR EncodeText(AttributeValueEncoder& encoder,
                      CHIP_ERROR (DeviceLayer::DeviceInstanceInfoProvider::*getter)(char*, size_t),
                      size_t max_length) {
  // The provider is looked up on every call. If there is none, the read fails with
  // CHIP_ERROR_INCORRECT_STATE and nothing is encoded.
  DeviceLayer::DeviceInstanceInfoProvider* provider = DeviceLayer::GetDeviceInstanceInfoProvider();
  VerifyOrReturnError(provider != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // 257 bytes hold the longest max_length used here (256, for ProductURL) plus a terminator. For
  // VendorName, max_length 32 means the getter is told the buffer is 33 bytes long.
  char text[257] = {};
  ReturnErrorOnFailure((provider->*getter)(text, max_length + 1));
  // strnlen caps the length at max_length, so the span never runs past the text even if the getter
  // wrote no terminator within that length.
  return encoder.Encode(CharSpan(text, strnlen(text, max_length)));
}

class BasicAttrAccess : public AttributeAccessInterface {
 public:
  BasicAttrAccess()
      : AttributeAccessInterface(Optional<EndpointId>(kRootEndpointId),
                                 Clusters::BasicInformation::Id) {}

  // The provider is required for every attribute, including those it does not supply. With no
  // provider, even DataModelRevision fails with CHIP_ERROR_INCORRECT_STATE.
  CHIP_ERROR Read(const ConcreteReadAttributePath& path, AttributeValueEncoder& encoder) override {
    using Provider = DeviceLayer::DeviceInstanceInfoProvider;
    Provider* provider = DeviceLayer::GetDeviceInstanceInfoProvider();
    VerifyOrReturnError(provider != nullptr, CHIP_ERROR_INCORRECT_STATE);
    switch (path.mAttributeId) {
      case Attributes::DataModelRevision::Id:
        return encoder.Encode(kDataModelRevision);
      case Attributes::VendorName::Id:
        return EncodeText(encoder, &Provider::GetVendorName, 32);
      case Attributes::VendorID::Id: {
        uint16_t vendor_id = 0;
        ReturnErrorOnFailure(provider->GetVendorId(vendor_id));
        return encoder.Encode(vendor_id);
      }
      case Attributes::ProductName::Id:
        return EncodeText(encoder, &Provider::GetProductName, 32);
      case Attributes::ProductID::Id: {
        uint16_t product_id = 0;
        ReturnErrorOnFailure(provider->GetProductId(product_id));
        return encoder.Encode(product_id);
      }
      case Attributes::Location::Id: {
        // The buffer holds two letters plus a terminator. A read error, or any length other than
        // 2, falls back to "XX", so a Location read never fails.
        char code[3] = {};
        size_t length = 0;
        if (DeviceLayer::ConfigurationMgr().GetCountryCode(code, sizeof(code), length) !=
                CHIP_NO_ERROR ||
            length != 2) {
          return encoder.Encode(CharSpan(kUnknownLocation, 2));
        }
        return encoder.Encode(CharSpan(code, 2));
      }
      case Attributes::HardwareVersion::Id: {
        uint16_t version = 0;
        ReturnErrorOnFailure(provider->GetHardwareVersion(version));
        return encoder.Encode(version);
      }
      case Attributes::HardwareVersionString::Id:
        return EncodeText(encoder, &Provider::GetHardwareVersionString, 64);
      case Attributes::SoftwareVersion::Id: {
        uint32_t version = 0;
        ReturnErrorOnFailure(DeviceLayer::ConfigurationMgr().GetSoftwareVersion(version));
        return encoder.Encode(version);
      }
      case Attributes::SoftwareVersionString::Id: {
        // The buffer holds a 64-character string plus its terminator, and strlen relies on the
        // manager having terminated it.
        char text[65] = {};
        ReturnErrorOnFailure(
            DeviceLayer::ConfigurationMgr().GetSoftwareVersionString(text, sizeof(text)));
        return encoder.Encode(CharSpan(text, strlen(text)));
      }
      case Attributes::ManufacturingDate::Id: {
        uint16_t year = 0;
        uint8_t month = 0;
        uint8_t day = 0;
        ReturnErrorOnFailure(provider->GetManufacturingDate(year, month, day));
        char text[17] = {};
        // The date is formatted as four-digit year, two-digit month and two-digit day; year 7,
        // month 1, day 2 gives "00070102". Even the widest values (5, 3 and 3 digits) fit well
        // inside the 17 bytes.
        snprintf(text, sizeof(text), "%04u%02u%02u", year, month, day);
        return encoder.Encode(CharSpan(text, strlen(text)));
      }
      case Attributes::PartNumber::Id:
        return EncodeText(encoder, &Provider::GetPartNumber, 32);
      case Attributes::ProductURL::Id:
        return EncodeText(encoder, &Provider::GetProductURL, 256);
      case Attributes::ProductLabel::Id:
        return EncodeText(encoder, &Provider::GetProductLabel, 64);
      case Attributes::SerialNumber::Id:
        return EncodeText(encoder, &Provider::GetSerialNumber, 32);
      case Attributes::UniqueID::Id: {
        // The buffer is sized to the manager's longest unique ID plus a terminator.
        char text[DeviceLayer::ConfigurationManager::kMaxUniqueIDLength + 1] = {};
        ReturnErrorOnFailure(DeviceLayer::ConfigurationMgr().GetUniqueId(text, sizeof(text)));
        return encoder.Encode(CharSpan(text, strlen(text)));
      }
      case Attributes::CapabilityMinima::Id: {
        Structs::CapabilityMinimaStruct::Type minima;
        minima.caseSessionsPerFabric = kCaseSessionsPerFabric;
        minima.subscriptionsPerFabric = kSubscriptionsPerFabric;
        return encoder.Encode(minima);
      }
      case Attributes::SpecificationVersion::Id:
        return encoder.Encode(kMatterRevision);
      case Attributes::MaxPathsPerInvoke::Id:
        return encoder.Encode(kMaxPathsPerInvoke);
      default:
        return CHIP_NO_ERROR;  // NodeLabel, LocalConfigDisabled, globals: the store's
    }
  }

  // Only Location is handled here. Every other attribute returns success undecoded and is left to
  // the attribute store. The value must be exactly two characters, otherwise the write fails with
  // ConstraintError. It is stored as the country code, which Read then returns.
  CHIP_ERROR Write(const ConcreteDataAttributePath& path, AttributeValueDecoder& decoder) override {
    if (path.mAttributeId != Attributes::Location::Id) {
      return CHIP_NO_ERROR;
    }
    CharSpan location;
    ReturnErrorOnFailure(decoder.Decode(location));
    VerifyOrReturnError(location.size() == 2, CHIP_ERROR_IM_GLOBAL_STATUS(ConstraintError));
    ReturnErrorOnFailure(DeviceLayer::ConfigurationMgr().StoreCountryCode(location.data(), 2));
    // A change is reported only after the store succeeds, so subscribers never see a value that
    // was not kept.
    MatterReportingAttributeChangeCallback(path);
    return CHIP_NO_ERROR;
  }
};

// There is one instance, registered with the registry by the init callback below.
BasicAttrAccess gAttrAccess;

}  // namespace

void MatterBasicInformationPluginServerInitCallback() {
  AttributeAccessInterfaceRegistry::Instance().Register(&gAttrAccess);
}
