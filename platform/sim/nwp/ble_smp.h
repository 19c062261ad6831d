// The security manager protocol as it travels on the simulated air: PDU codes and helpers shared
// by both ends, resolvable private addresses, and the responder (the peripheral's side) that the
// network processor runs: pairing request and response, LE Secure Connections (P-256 key
// exchange, f4 confirm, f5 key, f6 checks) or legacy pairing (c1, s1), both with Just Works, then
// the key distribution. Not thread-safe: the owner calls it under its lock.
//
// Keys and random values that cross the air or the SDK (LTK, IRK, Rand) are kept in the air's
// order (least significant octet first); ble_crypto's functions take them reversed.
#pragma once

#include <stdint.h>

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "ble_air.h"
#include "ble_crypto.h"

namespace sim_ble {

enum SmpCode : uint8_t {
  kSmpPairingRequest = 0x01,
  kSmpPairingResponse = 0x02,
  kSmpPairingConfirm = 0x03,
  kSmpPairingRandom = 0x04,
  kSmpPairingFailed = 0x05,
  kSmpEncryptionInformation = 0x06,
  kSmpCentralIdentification = 0x07,
  kSmpIdentityInformation = 0x08,
  kSmpIdentityAddressInformation = 0x09,
  kSmpSigningInformation = 0x0A,
  kSmpSecurityRequest = 0x0B,
  kSmpPairingPublicKey = 0x0C,
  kSmpPairingDhKeyCheck = 0x0D,
  kSmpKeypressNotification = 0x0E,
};

// Pairing failure reasons.
enum SmpReason : uint8_t {
  kSmpAuthenticationRequirements = 0x03,
  kSmpConfirmValueFailed = 0x04,
  kSmpPairingNotSupported = 0x05,
  kSmpEncryptionKeySize = 0x06,
  kSmpCommandNotSupported = 0x07,
  kSmpUnspecifiedReason = 0x08,
  kSmpInvalidParameters = 0x0A,
  kSmpDhKeyCheckFailed = 0x0B,
};
const char* smp_reason_name(uint8_t reason);

// AuthReq bits.
inline constexpr uint8_t kAuthBonding = 0x01;
inline constexpr uint8_t kAuthMitm = 0x04;
inline constexpr uint8_t kAuthSc = 0x08;
// Key distribution bits.
inline constexpr uint8_t kDistEncKey = 0x01;
inline constexpr uint8_t kDistIdKey = 0x02;
inline constexpr uint8_t kIoNoInputNoOutput = 0x03;
// Time a pairing may take between two of its steps.
inline constexpr uint32_t kSmpTimeoutMs = 30000;

using Key = std::array<uint8_t, 16>;  // air order
using Rand = std::array<uint8_t, 8>;

// A fresh resolvable private address of the key `irk`.
Address make_rpa(const Key& irk);
// Whether `address` is a resolvable private address made with `irk`.
bool rpa_matches(const Address& address, const Key& irk);
// An address as f5, f6 and c1 take it.
Address56 address56(const Address& address);
// `key` cut to `size` octets (the rest zero), as the negotiated key size says.
Key masked_key(const Key& key, uint8_t size);

std::vector<uint8_t> smp_pdu(uint8_t code, std::span<const uint8_t> body);

// The keys a bonding leaves behind, on each side.
struct BondKeys {
  bool sc = false;
  Key ltk{};  // the long-term key of later encryptions
  uint16_t ediv = 0;
  Rand rand{};
  Key peer_irk{};  // zero when the peer gave none
  Address peer_identity;
  bool have_peer_identity = false;
  Key peer_ltk{};  // legacy: the key the peer distributed
  uint16_t peer_ediv = 0;
  Rand peer_rand{};
};

class SmpResponder {
 public:
  struct Output {
    std::vector<std::vector<uint8_t>> pdus;  // to send on the SMP channel, in order
    bool ask_application = false;            // a pairing request waits for respond()
    bool sc_method = false;                  // Secure Connections chose Just Works
    std::optional<uint8_t> failed;  // the pairing failed with this reason (sent or received)
    bool keys_complete = false;     // bonding keys distributed both ways
  };

  // The connection's addresses as on the air, our identity address and IRK.
  SmpResponder(const Address& initiator,
               const Address& responder,
               const Address& identity,
               const Key& local_irk);

  Output on_pdu(std::span<const uint8_t> pdu);
  // The application's answer to the pairing request; nullopt when none waits.
  std::optional<Output> respond(uint8_t io_capability, bool mitm);
  // The key the central must encrypt with now (EDIV and Rand 0), while the pairing waits for it.
  std::optional<Key> encryption_key() const;
  // The link is encrypted with encryption_key(): our keys go out.
  Output on_encrypted();
  // Fails a pairing under way (time-out): nothing is sent.
  void abandon();

  bool in_progress() const {
    return phase_ != Phase::kIdle && phase_ != Phase::kDone && phase_ != Phase::kFailed;
  }
  bool waits_for_application() const { return phase_ == Phase::kWaitApplication; }
  bool bonding() const { return bonding_; }
  const std::array<uint8_t, 7>& request() const { return preq_; }
  // What the pairing produced: the key a later encryption asks for, and the peer's keys.
  const BondKeys& keys() const { return keys_; }

 private:
  enum class Phase {
    kIdle,
    kWaitApplication,
    kWaitPublicKey,
    kWaitConfirm,
    kWaitRandom,
    kWaitDhKeyCheck,
    kWaitEncryption,
    kWaitInitiatorKeys,
    kDone,
    kFailed,
  };

  Output fail(uint8_t reason);
  Output on_step(std::span<const uint8_t> pdu);
  Output on_key(std::span<const uint8_t> pdu);
  bool initiator_keys_complete() const;

  Address initiator_;
  Address responder_;
  Address identity_;
  Key local_irk_;
  Phase phase_ = Phase::kIdle;
  std::array<uint8_t, 7> preq_{};  // as on the air
  std::array<uint8_t, 7> pres_{};
  bool sc_ = false;
  bool bonding_ = false;
  uint8_t key_size_ = 16;
  uint8_t init_dist_ = 0;
  uint8_t resp_dist_ = 0;
  uint8_t received_dist_ = 0;
  bool id_info_received_ = false;
  bool enc_info_received_ = false;
  // Secure Connections
  P256KeyPair own_key_{};
  Coordinate peer_x_{};
  Coordinate dhkey_{};
  Key128 na_{}, nb_{};  // crypto order
  // Legacy
  Key128 mconfirm_{};
  Key128 srand_{};
  Key encryption_key_{};
  BondKeys keys_;
};

}  // namespace sim_ble
