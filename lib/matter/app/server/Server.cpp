/*
 * Brings the node's server up and down, and reacts to what happens to its fabrics and its
 * fail-safe. CommonCaseDeviceServerInitParams fills in any parameter left unset with static stores
 * built on the device layer's key-value store. Server::Init refuses to start unless the setup data
 * can be read and is in range. It then wires the fabric table to ServerFabricDelegate, clears a
 * fail-safe left armed at the last stop, and logs the StartUp and BootReason events before posting
 * kServerReady. After that, platform events arrive through OnPlatformEventWrapper, and
 * fabric-table changes arrive through ServerFabricDelegate, which drops per-fabric access-control
 * and group data and reports the Operational Credentials attributes.
 */
#include "matter/app/server/Server.h"

#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/ids/Attributes.h"
#include "app-common/zap-generated/ids/Clusters.h"
#include "app-common/zap-generated/ids/Events.h"
#include "matter/app/EventLogging.h"
#include "matter/app/clusters/PluginInit.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/DeviceInfoProvider.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"
#include "matter/platform/DiagnosticDataProvider.h"
#include "matter/platform/KeyValueStoreManager.h"
#include "matter/platform/PlatformManager.h"
#include "matter/setup_payload/SetupPayload.h"

namespace chip {

using namespace DeviceLayer;

namespace {

// A critical or informational event of the root endpoint with at most one unsigned field 0.
template <typename T>
void LogRootEvent(ClusterId cluster, EventId event, app::PriorityLevel priority, const T* field) {
  // LogEvent's returned event number is never read, and its error is discarded, so a failed log
  // never stops Init, Shutdown, a factory reset or a fabric removal.
  app::EventNumber number = 0;
  (void)app::EventManagement::Instance().LogEvent(
      app::ConcreteEventPath(kRootEndpointId, cluster, event),
      priority,
      kUndefinedFabricIndex,
      [field](TLV::TLVWriter& writer, TLV::Tag tag) {
        TLV::TLVType outer;
        // The payload is always one structure. With a null field it is empty, as ShutDown logs it;
        // otherwise it holds *field under context tag 0, so a software version of 3 is written as
        // {0: 3}.
        ReturnErrorOnFailure(writer.StartContainer(tag, TLV::kTLVType_Structure, outer));
        if (field != nullptr) {
          ReturnErrorOnFailure(writer.Put(TLV::ContextTag(0), *field));
        }
        return writer.EndContainer(outer);
      },
      number);
}

}  // namespace
namespace OpCredsAttributes = app::Clusters::OperationalCredentials::Attributes;

// These static stores are shared by every CommonCaseDeviceServerInitParams and live for the whole
// program, so the pointers Server keeps to them stay valid after the params object is gone.
KvsPersistentStorageDelegate CommonCaseDeviceServerInitParams::sKvsPersistenStorageDelegate;
Crypto::PersistentStorageOperationalKeystore
    CommonCaseDeviceServerInitParams::sPersistentStorageOperationalKeystore;
Credentials::PersistentStorageOpCertStore
    CommonCaseDeviceServerInitParams::sPersistentStorageOpCertStore;
Credentials::GroupDataProvider CommonCaseDeviceServerInitParams::sGroupDataProvider;
app::DefaultAttributePersistenceProvider
    CommonCaseDeviceServerInitParams::sAttributePersistenceProvider;

// The key-value delegate is initialised unconditionally, even when the caller supplied its own
// persistentStorageDelegate. Every later store is built on whichever persistentStorageDelegate
// results, so storage must be settled first.
CHIP_ERROR CommonCaseDeviceServerInitParams::InitializeStaticResourcesBeforeServerInit() {
  ReturnErrorOnFailure(sKvsPersistenStorageDelegate.Init(&PersistedStorage::KeyValueStoreMgr()));
  if (persistentStorageDelegate == nullptr) {
    persistentStorageDelegate = &sKvsPersistenStorageDelegate;
  }
  if (operationalKeystore == nullptr) {
    ReturnErrorOnFailure(sPersistentStorageOperationalKeystore.Init(persistentStorageDelegate));
    operationalKeystore = &sPersistentStorageOperationalKeystore;
  }
  if (opCertStore == nullptr) {
    ReturnErrorOnFailure(sPersistentStorageOpCertStore.Init(persistentStorageDelegate));
    opCertStore = &sPersistentStorageOpCertStore;
  }
  if (groupDataProvider == nullptr) {
    groupDataProvider = &sGroupDataProvider;
  }
  // The operational keystore, certificate store and attribute persistence provider are initialised
  // only when defaulted here. A caller's own group data provider, however, is also initialised
  // here on the chosen storage.
  ReturnErrorOnFailure(groupDataProvider->Init(persistentStorageDelegate));
  if (attributePersistenceProvider == nullptr) {
    ReturnErrorOnFailure(sAttributePersistenceProvider.Init(persistentStorageDelegate));
    attributePersistenceProvider = &sAttributePersistenceProvider;
  }
  if (accessControl == nullptr) {
    accessControl = &Access::GetAccessControl();
  }
  // Access control is likewise initialised whether it was supplied or defaulted, and its result is
  // this method's result.
  return accessControl->Init(persistentStorageDelegate);
}

// The function-local static is built on the first call; every later call returns the same object.
Server& Server::GetInstance() {
  static Server instance;
  return instance;
}

// Every value is read first, and any read error is returned as is; only then are the ranges
// checked. A passcode that IsValidSetupPIN rejects, a discriminator above kMaxDiscriminatorValue,
// or an iteration count outside the PBKDF bounds gives CHIP_ERROR_INVALID_INTEGER_VALUE.
CHIP_ERROR Server::CheckSetupData() {
  CommissionableDataProvider* provider = GetCommissionableDataProvider();
  VerifyOrReturnError(provider != nullptr &&
                          Credentials::GetDeviceAttestationCredentialsProvider() != nullptr &&
                          GetDeviceInstanceInfoProvider() != nullptr,
                      CHIP_ERROR_INCORRECT_STATE);
  uint32_t passcode = 0;
  uint16_t discriminator = 0;
  uint32_t iterations = 0;
  // The provider writes into these fixed buffers. The salt span's size after the read is compared
  // with the minimum salt length, while the verifier's length arrives separately in
  // verifier_length.
  uint8_t salt[Crypto::kSpake2p_Max_PBKDF_Salt_Length];
  MutableByteSpan salt_span(salt);
  uint8_t verifier[Crypto::kSpake2p_VerifierSerialized_Length];
  MutableByteSpan verifier_span(verifier);
  size_t verifier_length = 0;
  ReturnErrorOnFailure(provider->GetSetupPasscode(passcode));
  ReturnErrorOnFailure(provider->GetSetupDiscriminator(discriminator));
  ReturnErrorOnFailure(provider->GetSpake2pIterationCount(iterations));
  ReturnErrorOnFailure(provider->GetSpake2pSalt(salt_span));
  ReturnErrorOnFailure(provider->GetSpake2pVerifier(verifier_span, verifier_length));
  // Setup data the codes or the passcode session could not use is refused at once.
  VerifyOrReturnError(PayloadContents::IsValidSetupPIN(passcode), CHIP_ERROR_INVALID_INTEGER_VALUE);
  VerifyOrReturnError(discriminator <= kMaxDiscriminatorValue, CHIP_ERROR_INVALID_INTEGER_VALUE);
  VerifyOrReturnError(iterations >= Crypto::kSpake2p_Min_PBKDF_Iterations &&
                          iterations <= Crypto::kSpake2p_Max_PBKDF_Iterations,
                      CHIP_ERROR_INVALID_INTEGER_VALUE);
  VerifyOrReturnError(salt_span.size() >= Crypto::kSpake2p_Min_PBKDF_Salt_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // A verifier shorter than the full serialized length is refused, as is a salt below the minimum
  // length, with CHIP_ERROR_INVALID_ARGUMENT.
  VerifyOrReturnError(verifier_length == Crypto::kSpake2p_VerifierSerialized_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // The verifier is secret material, so this stack copy is wiped before returning.
  Crypto::ClearSecretData(verifier, sizeof(verifier));
  return CHIP_NO_ERROR;
}

CHIP_ERROR Server::Init(const ServerInitParams& params) {
  VerifyOrReturnError(!mInitialized, CHIP_ERROR_INCORRECT_STATE);
  // Server defaults nothing, so callers that do not use CommonCaseDeviceServerInitParams must set
  // all five of these pointers. attributePersistenceProvider is passed on as given.
  VerifyOrReturnError(params.persistentStorageDelegate != nullptr &&
                          params.operationalKeystore != nullptr && params.opCertStore != nullptr &&
                          params.groupDataProvider != nullptr && params.accessControl != nullptr,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // The setup data is checked before any member is written, so a device without usable factory
  // data fails here with its members untouched.
  ReturnErrorOnFailure(CheckSetupData());

  // Server keeps only these pointers, so the objects behind them must outlive it.
  mDeviceStorage = params.persistentStorageDelegate;
  mOperationalKeystore = params.operationalKeystore;
  mOpCertStore = params.opCertStore;
  mGroupsProvider = params.groupDataProvider;
  mAccessControl = params.accessControl;
  mOperationalServicePort = params.operationalServicePort;
  mUserDirectedCommissioningPort = params.userDirectedCommissioningPort;
  mInterfaceId = params.interfaceId;
  app::SetAttributePersistenceProvider(params.attributePersistenceProvider);

  FabricTable::InitParams fabric_params;
  fabric_params.storage = mDeviceStorage;
  fabric_params.operationalKeystore = mOperationalKeystore;
  fabric_params.opCertStore = mOpCertStore;
  // The fabric table loads the stored fabrics through the storage, keystore and certificate store
  // just copied.
  ReturnErrorOnFailure(mFabrics.Init(fabric_params));
  // The delegate's callbacks dereference mServer, so the back-pointer is set before the delegate
  // is registered.
  mFabricDelegate.mServer = this;
  ReturnErrorOnFailure(mFabrics.AddFabricDelegate(&mFabricDelegate));

  // A fail-safe armed when the node last stopped ended with it: what it guarded was never
  // committed (pending state is not stored).
  bool armed = false;
  // A failure to read the flag is treated the same as "not armed".
  if (ConfigurationMgr().GetFailSafeArmed(armed) == CHIP_NO_ERROR && armed) {
    ChipLogProgress(AppServer, "A fail-safe was armed at the last stop; it has expired");
    (void)ConfigurationMgr().SetFailSafeArmed(false);
  }

  ReturnErrorOnFailure(mCommissioningWindowManager.Init(this));
  app::InitDataModelHandler();

  // The node's start: Basic Information StartUp (software version) and General Diagnostics
  // BootReason.
  app::EventManagement::Instance().Init(mDeviceStorage);
  // If the version cannot be read, StartUp reports 0.
  uint32_t software_version = 0;
  (void)ConfigurationMgr().GetSoftwareVersion(software_version);
  LogRootEvent(app::Clusters::BasicInformation::Id,
               app::Clusters::BasicInformation::Events::StartUp::Id,
               app::PriorityLevel::Critical,
               &software_version);
  // The fallback is reassigned on failure because the provider may have written to boot_reason
  // before it failed.
  BootReasonType boot_reason = BootReasonType::kUnspecified;
  if (GetDiagnosticDataProvider().GetBootReason(boot_reason) != CHIP_NO_ERROR) {
    boot_reason = BootReasonType::kUnspecified;
  }
  // The field is written as a uint8_t, so the event carries the enum's numeric value.
  const uint8_t boot_reason_value = static_cast<uint8_t>(boot_reason);
  LogRootEvent(app::Clusters::GeneralDiagnostics::Id,
               app::Clusters::GeneralDiagnostics::Events::BootReason::Id,
               app::PriorityLevel::Critical,
               &boot_reason_value);
  // The this pointer travels as the intptr_t argument, and OnPlatformEventWrapper casts it back.
  ReturnErrorOnFailure(
      PlatformMgr().AddEventHandler(OnPlatformEventWrapper, reinterpret_cast<intptr_t>(this)));
  // mInitialized is set only after every step has succeeded. Any earlier failure returns with it
  // still false, and Shutdown then does nothing.
  mInitialized = true;
  ChipLogProgress(AppServer, "Server initialized: %u fabric(s)", mFabrics.FabricCount());

  ChipDeviceEvent ready = {};
  ready.Type = DeviceEventType::kServerReady;
  (void)PlatformMgr().PostEvent(&ready);
  return CHIP_NO_ERROR;
}

void Server::Shutdown() {
  if (!mInitialized) {
    return;
  }
  // ShutDown is logged first, while event management and the data model are still up.
  LogRootEvent<uint8_t>(app::Clusters::BasicInformation::Id,
                        app::Clusters::BasicInformation::Events::ShutDown::Id,
                        app::PriorityLevel::Critical,
                        nullptr);
  // The platform handler is removed before the commissioning window manager shuts down, so no
  // later event reaches a torn-down manager.
  PlatformMgr().RemoveEventHandler(OnPlatformEventWrapper, reinterpret_cast<intptr_t>(this));
  mCommissioningWindowManager.Shutdown();
  emberAfShutdown();
  // The delegate is unregistered before the fabric table shuts down, so the table's shutdown
  // reaches no Server callback.
  mFabrics.RemoveFabricDelegate(&mFabricDelegate);
  mFabrics.Shutdown();
  mInitialized = false;
}

void Server::ScheduleFactoryReset() {
  (void)PlatformMgr().ScheduleWork([](intptr_t) {
    ChipLogProgress(AppServer, "Factory reset: removing every fabric");
    LogRootEvent<uint8_t>(app::Clusters::BasicInformation::Id,
                          app::Clusters::BasicInformation::Events::ShutDown::Id,
                          app::PriorityLevel::Critical,
                          nullptr);
    Server::GetInstance().GetFabricTable().DeleteAllFabrics();
    PlatformMgr().HandleServerShuttingDown();
    ConfigurationMgr().InitiateFactoryReset();
  });
}

// arg is the Server pointer given at registration in Init.
void Server::OnPlatformEventWrapper(const ChipDeviceEvent* event, intptr_t arg) {
  reinterpret_cast<Server*>(arg)->OnPlatformEvent(*event);
}

void Server::OnPlatformEvent(const ChipDeviceEvent& event) {
  switch (event.Type) {
    case DeviceEventType::kFailSafeTimerExpired: {
      // Roll back what the fail-safe guarded.
      const FabricIndex pending = mFabrics.GetPendingNewFabricIndex();
      mFabrics.RevertPendingFabricData();
      // Access-control and group entries are removed only when AddNOC had run, the index is valid,
      // and no fabric with that index is still in the table after the revert. A fabric that
      // survived the revert keeps its entries.
      if (event.FailSafeTimerExpired.addNocCommandHasBeenInvoked && IsValidFabricIndex(pending) &&
          mFabrics.FindFabricWithIndex(pending) == nullptr) {
        (void)mAccessControl->RemoveFabric(pending);
        (void)mGroupsProvider->RemoveFabric(pending);
      }
      (void)app::Clusters::GeneralCommissioning::Attributes::Breadcrumb::Set(kRootEndpointId, 0);
      break;
    }
    default:
      break;
  }
  // Every event, the fail-safe expiry included, also reaches the commissioning window manager,
  // after the rollback above.
  mCommissioningWindowManager.OnPlatformEvent(event);
}

namespace {

// Marks the four fabric-related Operational Credentials attributes on the root endpoint as
// changed, so subscribers receive fresh reports.
void ReportFabricAttributes() {
  const ClusterId cluster = app::Clusters::OperationalCredentials::Id;
  for (AttributeId attribute : {OpCredsAttributes::NOCs::Id,
                                OpCredsAttributes::Fabrics::Id,
                                OpCredsAttributes::CommissionedFabrics::Id,
                                OpCredsAttributes::TrustedRootCertificates::Id}) {
    MatterReportingAttributeChangeCallback(kRootEndpointId, cluster, attribute);
  }
}

}  // namespace

void Server::ServerFabricDelegate::OnFabricRemoved(const FabricTable&, FabricIndex fabric_index) {
  // The Leave event carries the removed fabric's index as field 0.
  LogRootEvent(app::Clusters::BasicInformation::Id,
               app::Clusters::BasicInformation::Events::Leave::Id,
               app::PriorityLevel::Info,
               &fabric_index);
  (void)mServer->mAccessControl->RemoveFabric(fabric_index);
  (void)mServer->mGroupsProvider->RemoveFabric(fabric_index);
  mServer->mCommissioningWindowManager.OnFabricRemoved(fabric_index);
  // If the fail-safe was armed for the fabric just removed, forcing it to expire runs the
  // kFailSafeTimerExpired rollback in OnPlatformEvent.
  if (mServer->mFailSafeContext.IsFailSafeArmed(fabric_index)) {
    mServer->mFailSafeContext.ForceFailSafeTimerExpiry();
  }
  ReportFabricAttributes();
}

// A commit or an update changes the fabric lists, so these callbacks only re-report them.
void Server::ServerFabricDelegate::OnFabricCommitted(const FabricTable&, FabricIndex) {
  ReportFabricAttributes();
}

void Server::ServerFabricDelegate::OnFabricUpdated(const FabricTable&, FabricIndex) {
  ReportFabricAttributes();
}

}  // namespace chip
