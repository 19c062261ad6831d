/// The node's server (Server, as the Matter SDK names it): brings up what a Matter device holds
/// beyond the platform — persistent storage, fabric table with its operational keys and
/// certificates, access control, groups and group keys, the data model with its cluster servers,
/// the fail-safe and the commissioning window — and owns them. The network side (transports,
/// secure sessions, interaction model, DNS-SD) is built on top of it with the ports and interface
/// of its init parameters.
///
/// One instance (GetInstance()); Init on the Matter thread with the stack lock held.
#pragma once

#include <stdint.h>

#include "matter/access/AccessControl.h"
#include "matter/app/AttributePersistenceProvider.h"
#include "matter/app/FailSafeContext.h"
#include "matter/app/server/CommissioningWindowManager.h"
#include "matter/core/CHIPError.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/credentials/FabricTable.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/credentials/OperationalCertificateStore.h"
#include "matter/credentials/OperationalKeystore.h"
#include "matter/inet/IPAddress.h"
#include "matter/platform/KvsPersistentStorageDelegate.h"

namespace chip {

inline constexpr uint16_t CHIP_PORT = 5540;
inline constexpr uint16_t CHIP_UDC_PORT = 5550;

struct ServerInitParams {
  PersistentStorageDelegate* persistentStorageDelegate = nullptr;
  Crypto::OperationalKeystore* operationalKeystore = nullptr;
  Credentials::OperationalCertificateStore* opCertStore = nullptr;
  Credentials::GroupDataProvider* groupDataProvider = nullptr;
  app::AttributePersistenceProvider* attributePersistenceProvider = nullptr;
  Access::AccessControl* accessControl = nullptr;
  /// Where the operational and user-directed-commissioning transports listen.
  uint16_t operationalServicePort = CHIP_PORT;
  uint16_t userDirectedCommissioningPort = CHIP_UDC_PORT;
  Inet::InterfaceId interfaceId = Inet::InterfaceId::Null();
};

/// The usual parameters: everything on the key-value store of the device layer.
class CommonCaseDeviceServerInitParams : public ServerInitParams {
 public:
  /// Initialises the static stores on KeyValueStoreMgr() and fills in the parameters not set
  /// already (a platform may set its own operational keystore or group data provider first).
  CHIP_ERROR InitializeStaticResourcesBeforeServerInit();

 private:
  static KvsPersistentStorageDelegate sKvsPersistenStorageDelegate;
  static Crypto::PersistentStorageOperationalKeystore sPersistentStorageOperationalKeystore;
  static Credentials::PersistentStorageOpCertStore sPersistentStorageOpCertStore;
  static Credentials::GroupDataProvider sGroupDataProvider;
  static app::DefaultAttributePersistenceProvider sAttributePersistenceProvider;
};

class Server {
 public:
  static Server& GetInstance();

  /// Checks that the setup data can be read (passcode, discriminator, SPAKE2+ salt, iterations
  /// and verifier): a device without factory data does not start (the read's error). Then brings
  /// up the stores, the fabric table, the data model (every cluster's init) and the commissioning
  /// window manager, and posts kServerReady. Twice: CHIP_ERROR_INCORRECT_STATE.
  CHIP_ERROR Init(const ServerInitParams& params);
  void Shutdown();
  bool IsInitialized() const { return mInitialized; }

  FabricTable& GetFabricTable() { return mFabrics; }
  CommissioningWindowManager& GetCommissioningWindowManager() {
    return mCommissioningWindowManager;
  }
  app::FailSafeContext& GetFailSafeContext() { return mFailSafeContext; }
  PersistentStorageDelegate& GetPersistentStorage() { return *mDeviceStorage; }
  Credentials::GroupDataProvider* GetGroupDataProvider() { return mGroupsProvider; }
  Crypto::OperationalKeystore* GetOperationalKeystore() { return mOperationalKeystore; }
  Credentials::OperationalCertificateStore* GetOpCertStore() { return mOpCertStore; }
  Access::AccessControl& GetAccessControl() { return *mAccessControl; }
  uint16_t GetSecuredPort() const { return mOperationalServicePort; }
  uint16_t GetUserDirectedCommissioningPort() const { return mUserDirectedCommissioningPort; }
  Inet::InterfaceId GetInterfaceId() const { return mInterfaceId; }

  /// On the Matter thread, later: every fabric is removed (the fabric delegates hear each), the
  /// platform is told the server shuts down, and the configuration manager's factory reset
  /// erases the configuration and the key-value store. The node is not restarted.
  void ScheduleFactoryReset();

 private:
  class ServerFabricDelegate final : public FabricTable::Delegate {
   public:
    void OnFabricRemoved(const FabricTable& table, FabricIndex fabric_index) override;
    void OnFabricCommitted(const FabricTable& table, FabricIndex fabric_index) override;
    void OnFabricUpdated(const FabricTable& table, FabricIndex fabric_index) override;
    Server* mServer = nullptr;
  };

  static void OnPlatformEventWrapper(const DeviceLayer::ChipDeviceEvent* event, intptr_t arg);
  void OnPlatformEvent(const DeviceLayer::ChipDeviceEvent& event);
  static CHIP_ERROR CheckSetupData();

  bool mInitialized = false;
  PersistentStorageDelegate* mDeviceStorage = nullptr;
  Crypto::OperationalKeystore* mOperationalKeystore = nullptr;
  Credentials::OperationalCertificateStore* mOpCertStore = nullptr;
  Credentials::GroupDataProvider* mGroupsProvider = nullptr;
  Access::AccessControl* mAccessControl = nullptr;
  FabricTable mFabrics;
  ServerFabricDelegate mFabricDelegate;
  CommissioningWindowManager mCommissioningWindowManager;
  app::FailSafeContext mFailSafeContext;
  uint16_t mOperationalServicePort = CHIP_PORT;
  uint16_t mUserDirectedCommissioningPort = CHIP_UDC_PORT;
  Inet::InterfaceId mInterfaceId;
};

}  // namespace chip
