/// The server's network side: the UDP transport on the operational port, the session and
/// exchange managers, the secure channel (PASE while the commissioning window is open), the
/// interaction model, and the platform events that tie them to commissioning.
///
/// - The secure channel's unsolicited messages: PBKDFParamRequest starts PASE (only while the
///   window is open), Sigma1 starts CASE; a CloseSession status report on a secure session ends
///   that session.
/// - A PASE session established: kSecureSessionEstablished (PASE) is posted.
/// - The fail-safe expiring or commissioning completing ends every PASE session; a fabric removed
///   ends its sessions and subscriptions (after the answer to the request that removed it) and
///   forgets its peers' session-resumption and subscription records.
/// - Established CASE subscriptions are recorded in the persistent storage
///   (SubscriptionResumptionStorage) and forgotten when they end; after a restart the recorded
///   ones are taken up again (SubscriptionResumer, over CASE that this node begins), once the
///   network is up.
///
/// Init once after Server::Init, on the Matter thread with the stack lock held.
#pragma once

#include "matter/app/SubscriptionResumptionStorage.h"
#include "matter/app/server/CommissioningWindowManager.h"
#include "matter/app/server/Server.h"
#include "matter/app/server/SubscriptionResumer.h"
#include "matter/credentials/FabricTable.h"
#include "matter/inet/UDPEndPoint.h"
#include "matter/messaging/ExchangeMgr.h"
#include "matter/protocols/secure_channel/CASEClient.h"
#include "matter/protocols/secure_channel/CASESession.h"
#include "matter/protocols/secure_channel/PASESession.h"
#include "matter/transport/SessionManager.h"

namespace chip {

class ServerNetwork : public Transport::Transport,
                      public Messaging::UnsolicitedMessageHandler,
                      public Messaging::ExchangeDelegate,
                      public PASESession::Delegate,
                      public CASESession::Delegate,
                      public CommissioningWindowManager::AppDelegate,
                      public FabricTable::Delegate {
 public:
  static ServerNetwork& GetInstance();

  /// Binds the UDP end point to the server's operational port and brings the layers up.
  CHIP_ERROR Init(Server& server);
  void Shutdown();
  bool IsInitialized() const { return mUdp != nullptr; }

  SessionManager& GetSessionManager() { return mSessions; }
  Messaging::ExchangeManager& GetExchangeManager() { return mExchanges; }

  // Transport
  CHIP_ERROR SendMessage(const chip::Transport::PeerAddress& peer,
                         System::PacketBufferHandle&& message) override;
  // UnsolicitedMessageHandler (secure channel)
  CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payload_header,
                                          const SessionHandle& session,
                                          Messaging::ExchangeDelegate*& new_delegate) override;
  // ExchangeDelegate (status reports on secure sessions)
  CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec,
                               const PayloadHeader& payload_header,
                               System::PacketBufferHandle&& payload) override;
  void OnResponseTimeout(Messaging::ExchangeContext*) override {}
  // PASESession::Delegate
  void OnPASEEstablished(const SessionHandle& session) override;
  void OnPASEFailed(CHIP_ERROR error) override;
  // CASESession::Delegate
  void OnCASEEstablished(const SessionHandle& session) override;
  // CommissioningWindowManager::AppDelegate
  void OnCommissioningWindowOpened() override;
  void OnCommissioningWindowClosed() override;
  // FabricTable::Delegate
  void OnFabricRemoved(const FabricTable& table, FabricIndex fabric_index) override;
  void OnFabricCommitted(const FabricTable& table, FabricIndex fabric_index) override;

 private:
  static void OnUdpReceive(Inet::UDPEndPoint* end_point,
                           System::PacketBufferHandle&& message,
                           const Inet::IPPacketInfo* info);
  static void OnPlatformEvent(const DeviceLayer::ChipDeviceEvent* event, intptr_t arg);
  void ReleasePASESessions();

  Server* mServer = nullptr;
  Inet::UDPEndPoint* mUdp = nullptr;
  SessionManager mSessions;
  Messaging::ExchangeManager mExchanges;
  PASESession mPASE;
  CASESession mCASE;
  SessionResumptionStorage mResumption;
  app::SubscriptionResumptionStorage mSubscriptions;
  CASEClient mCASEClient;
  SubscriptionResumer mResumer;
};

}  // namespace chip
