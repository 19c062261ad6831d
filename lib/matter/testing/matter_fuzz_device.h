// Matter messages into the stack of a whole co-processor booted inside a fuzzing process
// (tests/fuzz/fuzz_runtime.h): the Matter service is up as on the device (server, sessions,
// exchanges, secure channel, interaction model) with the test factory data and no fabric. A fuzz
// target hands it messages as the UDP end point would (secure-channel messages on unsecured
// sessions), or as the session layer would after decryption (interaction-model messages on a
// secure session of its own). What the stack answers is encoded (and encrypted) as for the
// network and then dropped: the session layer's transport is a sink, so that each send succeeds
// and a handshake goes on to its next message.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "FreeRTOS.h"
#include "matter/app/server/ServerNetwork.h"
#include "matter/platform/PlatformManager.h"
#include "matter/transport/MessageHeader.h"
#include "matter/transport/SessionManager.h"
#include "task.h"
#include "tests/fuzz/fuzz_runtime.h"

namespace matter_fuzz {

// Takes what the stack sends and keeps the last message's counter (for the acknowledgement the
// next message of the target carries, as a peer's would).
class SinkTransport : public chip::Transport::Transport {
 public:
  CHIP_ERROR SendMessage(const chip::Transport::PeerAddress&,
                         chip::System::PacketBufferHandle&& message) override {
    chip::PacketHeader header;
    uint16_t size = 0;
    if (!message.IsNull() &&
        header.Decode(message->Start(), message->DataLength(), &size) == CHIP_NO_ERROR) {
      last_counter = header.GetMessageCounter();
    }
    return CHIP_NO_ERROR;
  }
  static inline uint32_t last_counter = 0;
};

// The largest payload a message of 1280 bytes leaves room for, roughly.
constexpr size_t kMaxPayload = 1200;

// Runs `body` on a firmware thread of the booted device with the Matter stack locked. The device
// boots (the first time) with the test factory data of `vyxel-host matter provision` (vendor
// 0xFFF1, passcode 20202021, discriminator 3840) in its key storage: provisioned_state/ beside
// this file, a copy of a simulator's key-storage flash and its device key.
inline void WithStack(const std::function<void()>& body) {
  static bool started = false;
  if (!started) {
    std::string here = __FILE__;
    fuzz_device_seed_state(here.substr(0, here.rfind('/')) + "/provisioned_state");
    fuzz_device_boot();
    // The Matter service starts on its own thread; the stack must be up before any message.
    bool up = false;
    for (int i = 0; i < 600 && !up; i++) {
      fuzz_runtime_call([&] {
        chip::DeviceLayer::PlatformMgr().LockChipStack();
        up = chip::ServerNetwork::GetInstance().IsInitialized();
        chip::DeviceLayer::PlatformMgr().UnlockChipStack();
        if (!up) {
          vTaskDelay(10);
        }
      });
    }
    if (!up) {
      fprintf(stderr, "fuzz: the Matter stack did not start (provisioned_state/ stale?)\n");
      abort();
    }
    fuzz_runtime_call([] {
      static SinkTransport sink;
      chip::DeviceLayer::PlatformMgr().LockChipStack();
      (void)chip::ServerNetwork::GetInstance().GetSessionManager().Init(&sink);
      chip::DeviceLayer::PlatformMgr().UnlockChipStack();
    });
    started = true;
  }
  fuzz_runtime_call([&] {
    chip::DeviceLayer::PlatformMgr().LockChipStack();
    body();
    chip::DeviceLayer::PlatformMgr().UnlockChipStack();
  });
}

inline chip::Transport::PeerAddress Peer() {
  chip::Transport::PeerAddress peer;
  (void)chip::Inet::IPAddress::FromString("fe80::1", peer.ip);
  peer.port = 5541;
  return peer;
}

// A message counter for each message the target sends (never repeated in a process).
inline uint32_t NextCounter() {
  static uint32_t counter = 1000;
  return ++counter;
}

// An unsecured secure-channel message from ephemeral node `node` on exchange `exchange`, as the
// UDP end point hands a datagram to the session layer. Call inside WithStack.
inline void DeliverUnsecured(uint64_t node,
                             uint16_t exchange,
                             uint8_t type,
                             const uint8_t* payload,
                             size_t length,
                             bool ack_last = false) {
  if (length > kMaxPayload) {
    length = kMaxPayload;
  }
  chip::PacketHeader header;
  header.SetMessageCounter(NextCounter()).SetSourceNodeId(node);
  chip::PayloadHeader payload_header;
  payload_header.SetMessageType(chip::Protocols::SecureChannel::Id, type)
      .SetExchangeID(exchange)
      .SetInitiator(true)
      .SetNeedsAck(true);
  if (ack_last) {
    payload_header.SetAckMessageCounter(SinkTransport::last_counter);
  }
  uint8_t message[1280];
  uint16_t header_size = 0, payload_header_size = 0;
  if (header.Encode(message, sizeof(message), &header_size) != CHIP_NO_ERROR ||
      payload_header.Encode(message + header_size,
                            sizeof(message) - header_size,
                            &payload_header_size) != CHIP_NO_ERROR) {
    return;
  }
  const size_t used = header_size + payload_header_size;
  if (used + length > sizeof(message)) {
    length = sizeof(message) - used;
  }
  if (length > 0) {
    memcpy(message + used, payload, length);
  }
  chip::System::PacketBufferHandle buffer =
      chip::System::PacketBufferHandle::NewWithData(message, used + length);
  if (buffer.IsNull()) {
    return;
  }
  chip::ServerNetwork::GetInstance().GetSessionManager().OnMessageReceived(Peer(),
                                                                           std::move(buffer));
}

// A secure session with keys from a fixed secret, as a finished PASE leaves one (the
// commissioner's privileges). Call inside WithStack; release it with ReleaseSession.
inline chip::SessionHandle OpenSession() {
  chip::SessionManager& sessions = chip::ServerNetwork::GetInstance().GetSessionManager();
  chip::SessionHandle handle = sessions.AllocateSecureSession();
  chip::SecureSession* session = sessions.GetSecureSession(handle);
  if (session == nullptr) {
    return handle;
  }
  static const uint8_t kSecret[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  (void)session->crypto.InitFromSecret(chip::ByteSpan(kSecret),
                                       chip::ByteSpan(),
                                       chip::CryptoContext::SessionInfoType::kSessionEstablishment,
                                       chip::CryptoContext::SessionRole::kResponder);
  (void)sessions.ActivateSecureSession(handle,
                                       chip::SecureSession::Type::kPASE,
                                       0x4321,
                                       Peer(),
                                       chip::Transport::ReliableMessageProtocolConfig());
  return handle;
}

inline void ReleaseSession(const chip::SessionHandle& handle) {
  chip::ServerNetwork::GetInstance().GetSessionManager().ReleaseSecureSession(handle);
}

// An interaction-model message on `session`, as the session layer hands a decrypted message to
// the exchange layer. Call inside WithStack.
inline void DeliverSecured(const chip::SessionHandle& session,
                           uint16_t exchange,
                           uint8_t type,
                           const uint8_t* payload,
                           size_t length,
                           bool ack_last = false) {
  chip::SecureSession* secure =
      chip::ServerNetwork::GetInstance().GetSessionManager().GetSecureSession(session);
  if (secure == nullptr) {
    return;
  }
  if (length > kMaxPayload) {
    length = kMaxPayload;
  }
  chip::PacketHeader header;
  header.SetMessageCounter(NextCounter()).SetSessionId(secure->localSessionId);
  chip::PayloadHeader payload_header;
  payload_header.SetMessageType(chip::Protocols::InteractionModel::Id, type)
      .SetExchangeID(exchange)
      .SetInitiator(true)
      .SetNeedsAck(true);
  if (ack_last) {
    payload_header.SetAckMessageCounter(SinkTransport::last_counter);
  }
  chip::System::PacketBufferHandle buffer =
      chip::System::PacketBufferHandle::NewWithData(payload, length);
  if (buffer.IsNull()) {
    return;
  }
  chip::ServerNetwork::GetInstance().GetExchangeManager().OnMessageReceived(
      header,
      payload_header,
      session,
      chip::SessionMessageDelegate::DuplicateMessage::kNo,
      std::move(buffer));
}

}  // namespace matter_fuzz
