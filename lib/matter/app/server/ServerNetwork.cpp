/*
 * Runs the server's network side over one UDP end point bound to the operational port. Datagrams
 * pass from OnUdpReceive to the session manager. OnUnsolicitedMessageReceived routes unsolicited
 * secure-channel messages to the PASE or CASE session objects, or to this object for status
 * reports. Init must follow Server::Init, since it reads the port, storage, fabric table and
 * commissioning window manager from the Server and registers this object as app delegate, fabric
 * delegate and platform event handler. Shutdown removes those registrations first and frees the
 * end point last; window, fabric and platform events re-announce DNS-SD and end PASE or fabric
 * sessions.
 */
#include "matter/app/server/ServerNetwork.h"

#include "matter/app/InteractionModelEngine.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/dnssd/Advertiser.h"
#include "matter/platform/ConnectivityManager.h"
#include "matter/platform/PlatformManager.h"

namespace chip {

using SecureChannel::MsgType;

// The function-local static is built on the first call and shared by every caller.
ServerNetwork& ServerNetwork::GetInstance() {
  static ServerNetwork instance;
  return instance;
}

CHIP_ERROR ServerNetwork::Init(Server& server) {
  // A non-null mUdp is what marks this object initialised, so a second Init is refused.
  VerifyOrReturnError(mUdp == nullptr, CHIP_ERROR_INCORRECT_STATE);
  mServer = &server;
  Inet::UDPEndPoint* udp = nullptr;
  ReturnErrorOnFailure(DeviceLayer::UDPEndPointManager()->NewEndPoint(&udp));
  CHIP_ERROR err = udp->Bind(Inet::IPAddressType::kAny,
                             Inet::IPAddress::Any,
                             server.GetSecuredPort(),
                             server.GetInterfaceId());
  if (err == CHIP_NO_ERROR) {
    err = udp->Listen(OnUdpReceive, nullptr, this);
  }
  // On a bind or listen failure the end point is freed and mUdp stays null, so IsInitialized()
  // remains false.
  if (err != CHIP_NO_ERROR) {
    udp->Free();
    return err;
  }
  mUdp = udp;
  // The static OnUdpReceive finds this object through mAppState and drops every datagram while it
  // is null.
  mUdp->mAppState = this;
  // The session manager gets this object as its transport, so outgoing messages go through
  // SendMessage on the same end point.
  ReturnErrorOnFailure(mSessions.Init(this));
  ReturnErrorOnFailure(mExchanges.Init(&mSessions));
  // Only unsolicited messages of the SecureChannel protocol are routed to this object.
  ReturnErrorOnFailure(
      mExchanges.RegisterUnsolicitedMessageHandlerForProtocol(Protocols::SecureChannel::Id, this));
  mPASE.Init(&mSessions, &server.GetCommissioningWindowManager(), this);
  mResumption.Init(&server.GetPersistentStorage());
  mCASE.Init(
      &mSessions, &server.GetFabricTable(), server.GetGroupDataProvider(), this, &mResumption);
  // The interaction model engine runs on the exchange manager and must exist before subscription
  // storage is attached to it.
  ReturnErrorOnFailure(app::InteractionModelEngine::GetInstance()->Init(&mExchanges));
  mSubscriptions.Init(&server.GetPersistentStorage());
  // Counting reads every record: a damaged one is dropped (with its log line) here, at start-up.
  ChipLogProgress(AppServer,
                  "Subscriptions kept for resumption: %u",
                  static_cast<unsigned>(mSubscriptions.Count()));
  app::InteractionModelEngine::GetInstance()->SetSubscriptionStorage(&mSubscriptions);
  mCASEClient.Init(
      &mExchanges, &server.GetFabricTable(), server.GetGroupDataProvider(), &mResumption);
  // The resumer takes up subscriptions recorded before a restart, over CASE sessions that
  // mCASEClient begins.
  mResumer.Start(&mSubscriptions,
                 &server.GetFabricTable(),
                 &mCASEClient,
                 app::InteractionModelEngine::GetInstance());
  // Callbacks are registered only after every layer they touch has been set up.
  server.GetCommissioningWindowManager().SetAppDelegate(this);
  ReturnErrorOnFailure(server.GetFabricTable().AddFabricDelegate(this));
  ReturnErrorOnFailure(DeviceLayer::PlatformMgr().AddEventHandler(
      OnPlatformEvent, reinterpret_cast<intptr_t>(this)));
  ReturnErrorOnFailure(Dnssd::Advertiser::Instance().Init(server));
  ChipLogProgress(AppServer, "Listening for Matter messages on UDP port %u", mUdp->GetBoundPort());
  return CHIP_NO_ERROR;
}

// Shutdown does nothing if Init never bound the end point.
void ServerNetwork::Shutdown() {
  if (mUdp == nullptr) {
    return;
  }
  // Registrations are removed first, so no fabric, window or platform callback reaches a layer
  // that is being shut down.
  DeviceLayer::PlatformMgr().RemoveEventHandler(OnPlatformEvent, reinterpret_cast<intptr_t>(this));
  mServer->GetFabricTable().RemoveFabricDelegate(this);
  mServer->GetCommissioningWindowManager().SetAppDelegate(nullptr);
  // Resumption is stopped and the CASE client aborted before the interaction model engine shuts
  // down, since both work through it.
  mResumer.Stop();
  mCASEClient.Abort();
  app::InteractionModelEngine::GetInstance()->Shutdown();
  app::InteractionModelEngine::GetInstance()->SetSubscriptionStorage(nullptr);
  Dnssd::Advertiser::Instance().Shutdown();
  mPASE.Clear();
  mCASE.Clear();
  // Exchanges are shut down before sessions, and the end point is freed last, once nothing can
  // send through it.
  mExchanges.Shutdown();
  mSessions.Shutdown();
  mUdp->Free();
  mUdp = nullptr;
}

CHIP_ERROR ServerNetwork::SendMessage(const chip::Transport::PeerAddress& peer,
                                      System::PacketBufferHandle&& message) {
  // Sending is refused before Init and after Shutdown.
  VerifyOrReturnError(mUdp != nullptr, CHIP_ERROR_INCORRECT_STATE);
  return mUdp->SendTo(peer.ip, peer.port, std::move(message), peer.interface);
}

void ServerNetwork::OnUdpReceive(Inet::UDPEndPoint* end_point,
                                 System::PacketBufferHandle&& message,
                                 const Inet::IPPacketInfo* info) {
  auto* self = static_cast<ServerNetwork*>(end_point->mAppState);
  // A datagram is ignored if it has no packet info or arrives on an end point other than the
  // current one.
  if (self == nullptr || info == nullptr || self->mUdp != end_point) {
    return;
  }
  // The peer is built from the datagram's source address, port and interface, so replies go back
  // to the sender.
  chip::Transport::PeerAddress peer;
  peer.ip = info->SrcAddress;
  peer.port = info->SrcPort;
  peer.interface = info->Interface;
  self->mSessions.OnMessageReceived(peer, std::move(message));
}

CHIP_ERROR ServerNetwork::OnUnsolicitedMessageReceived(const PayloadHeader& payload_header,
                                                       const SessionHandle& session,
                                                       Messaging::ExchangeDelegate*& new_delegate) {
  switch (static_cast<MsgType>(payload_header.GetMessageType())) {
    case MsgType::PBKDFParamRequest:
      // PASE starts only on an unsecured session while the commissioning window is open. Returning
      // an error leaves new_delegate unset.
      if (session.IsSecure() ||
          !mServer->GetCommissioningWindowManager().IsCommissioningWindowOpen()) {
        ChipLogProgress(SecureChannel, "PASE request refused: the commissioning window is closed");
        return CHIP_ERROR_INCORRECT_STATE;
      }
      new_delegate = &mPASE;
      return CHIP_NO_ERROR;
    case MsgType::CASE_Sigma1:
      // Sigma1 on a session that is already secure is refused.
      if (session.IsSecure()) {
        return CHIP_ERROR_INCORRECT_STATE;
      }
      new_delegate = &mCASE;
      return CHIP_NO_ERROR;
    // Status reports are accepted on any session and handled in OnMessageReceived.
    case MsgType::StatusReport:
      new_delegate = this;
      return CHIP_NO_ERROR;
    default:
      return CHIP_ERROR_INVALID_MESSAGE_TYPE;
  }
}

CHIP_ERROR ServerNetwork::OnMessageReceived(Messaging::ExchangeContext* ec,
                                            const PayloadHeader& payload_header,
                                            System::PacketBufferHandle&& payload) {
  SecureChannel::StatusReport report;
  CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
  // The session handle is copied before the exchange is closed. No reply is sent, so the exchange
  // is closed at once.
  const SessionHandle session = ec->GetSessionHandle();
  ec->SetDelegate(nullptr);
  ec->Close();
  if (payload_header.GetMessageType() == static_cast<uint8_t>(MsgType::StatusReport) &&
      !payload.IsNull()) {
    err = report.Decode(payload->Start(), payload->DataLength());
  }
  // err starts as CHIP_ERROR_INVALID_MESSAGE_TYPE, so a non-status message or an empty payload
  // fails here, as does a decode error.
  ReturnErrorOnFailure(err);
  // Only a CloseSession code of the SecureChannel protocol on a secure session ends that session;
  // every other status report is accepted and ignored.
  if (session.IsSecure() && report.protocolId == Protocols::SecureChannel::Id.GetProtocolId() &&
      report.protocolCode == static_cast<uint16_t>(SecureChannel::ProtocolCode::kCloseSession)) {
    ChipLogProgress(SecureChannel, "The peer closed its session");
    mSessions.ReleaseSecureSession(session);
  }
  return CHIP_NO_ERROR;
}

void ServerNetwork::OnPASEEstablished(const SessionHandle& session) {
  DeviceLayer::ChipDeviceEvent event = {};
  event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
  // A PASE peer has no node id or fabric yet, so both are posted as undefined and the peer is
  // marked as commissioner.
  event.SecureSessionEstablished.PeerNodeId = kUndefinedNodeId;
  event.SecureSessionEstablished.SessionType = DeviceLayer::SecureSessionType::kPASE;
  event.SecureSessionEstablished.FabricIndex = kUndefinedFabricIndex;
  event.SecureSessionEstablished.IsCommissioner = true;
  (void)DeviceLayer::PlatformMgr().PostEvent(&event);
  (void)session;
}

void ServerNetwork::OnPASEFailed(CHIP_ERROR error) {
  // Only integrity-check failures are counted as failed passcode attempts.
  if (error == CHIP_ERROR_INTEGRITY_CHECK_FAILED) {
    mServer->GetCommissioningWindowManager().OnPasscodeAttemptFailed();
  }
}

void ServerNetwork::OnCASEEstablished(const SessionHandle& handle) {
  SecureSession* session = mSessions.GetSecureSession(handle);
  // If the handle no longer resolves to a session, no event is posted.
  if (session == nullptr) {
    return;
  }
  DeviceLayer::ChipDeviceEvent event = {};
  event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
  event.SecureSessionEstablished.PeerNodeId = session->peerNodeId;
  event.SecureSessionEstablished.SessionType = DeviceLayer::SecureSessionType::kCASE;
  event.SecureSessionEstablished.FabricIndex = session->fabricIndex;
  event.SecureSessionEstablished.IsCommissioner = false;
  (void)DeviceLayer::PlatformMgr().PostEvent(&event);
}

void ServerNetwork::OnCommissioningWindowOpened() { Dnssd::Advertiser::Instance().Announce(); }

void ServerNetwork::OnCommissioningWindowClosed() {
  // Closing the window also drops any PASE handshake still in progress.
  mPASE.Clear();
  Dnssd::Advertiser::Instance().Announce();
}

void ServerNetwork::OnFabricCommitted(const FabricTable&, FabricIndex) {
  Dnssd::Advertiser::Instance().Announce();
}

void ServerNetwork::ReleasePASESessions() {
  // Every session slot is scanned. The handle is rebuilt from the slot index and the session's
  // generation so that it names exactly that session.
  for (size_t i = 0; i < SessionManager::kMaxSecureSessions; i++) {
    SecureSession* session = mSessions.SecureSessionAt(i);
    if (session->IsActive() && session->type == SecureSession::Type::kPASE) {
      mSessions.ReleaseSecureSession(SessionHandle{
          SessionHandle::Kind::kSecure, static_cast<uint8_t>(i), session->generation});
    }
  }
}

void ServerNetwork::OnFabricRemoved(const FabricTable&, FabricIndex fabric_index) {
  (void)mResumption.DeleteAll(fabric_index);
  (void)mSubscriptions.DeleteAll(fabric_index);
  // Later, so that the request that removed the fabric is still answered on its session.
  (void)DeviceLayer::SystemLayer().ScheduleLambda([this, fabric_index] {
    app::InteractionModelEngine::GetInstance()->OnFabricRemoved(fabric_index);
    mSessions.ReleaseSessionsForFabric(fabric_index);
    Dnssd::Advertiser::Instance().Announce();
  });
}

void ServerNetwork::OnPlatformEvent(const DeviceLayer::ChipDeviceEvent* event, intptr_t arg) {
  // arg is the pointer registered in Init.
  auto* self = reinterpret_cast<ServerNetwork*>(arg);
  switch (event->Type) {
    case DeviceLayer::DeviceEventType::kFailSafeTimerExpired:
    case DeviceLayer::DeviceEventType::kCommissioningComplete:
      // Both the fail-safe expiring and commissioning completing end every PASE session and
      // refresh the DNS-SD advertisement.
      self->ReleasePASESessions();
      Dnssd::Advertiser::Instance().Announce();
      break;
    case DeviceLayer::DeviceEventType::kDnssdRestartNeeded:
      Dnssd::Advertiser::Instance().Announce();
      // A DNS-SD restart means the network changed, so the resumer is told it may retry taking up
      // subscriptions.
      self->mResumer.OnNetworkChanged();
      break;
    default:
      break;
  }
}

}  // namespace chip
