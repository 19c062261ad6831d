// The security manager's PDUs, resolvable private addresses and the responder.
#include "ble_smp.h"

#include <string.h>

namespace sim_ble {

namespace {

// Reverses a 16-octet value from the air's order, least significant octet first, into the order
// ble_crypto takes. It reads exactly air[0..15], so callers pass the body of a 17-octet PDU that
// they have already size-checked.
Key128 to_crypto(std::span<const uint8_t> air) {
  Key128 out;
  for (size_t i = 0; i < 16; i++) {
    out[i] = air[15 - i];
  }
  return out;
}

Key to_air(const Key128& crypto) { return reversed(crypto); }

// Copies N octets starting at offset. Callers check the PDU length first, so offset + N never runs
// past the span.
template <size_t N>
std::array<uint8_t, N> take(std::span<const uint8_t> bytes, size_t offset) {
  std::array<uint8_t, N> out;
  memcpy(out.data(), bytes.data() + offset, N);
  return out;
}

// IOcap of f6: AuthReq, OOB flag, IO capability (most significant first) of a pairing command.
std::array<uint8_t, 3> io_cap_of(const std::array<uint8_t, 7>& command) {
  // A pairing command is laid out as code, IO capability, OOB flag, AuthReq, maximum key size,
  // initiator key distribution, responder key distribution, so octets 3, 2 and 1 give this order.
  return {command[3], command[2], command[1]};
}

// Just Works unless both ask for protection against a man in the middle and both can show or
// enter something. Only Just Works is offered here.
bool just_works(uint8_t initiator_io, uint8_t initiator_auth, uint8_t our_io, bool our_mitm) {
  // Either side asking for MITM protection is enough to want it. Even then, the pairing stays Just
  // Works when either side has no input and no output. For example, an initiator AuthReq with MITM
  // set and initiator_io kIoNoInputNoOutput still returns true.
  const bool mitm = (initiator_auth & kAuthMitm) != 0 || our_mitm;
  return !mitm || initiator_io == kIoNoInputNoOutput || our_io == kIoNoInputNoOutput;
}

}  // namespace

// Maps a Pairing Failed reason to text for logs. Any code not listed falls back to "unknown
// reason".
const char* smp_reason_name(uint8_t reason) {
  switch (reason) {
    case 0x01:
      return "passkey entry failed";
    case 0x02:
      return "OOB not available";
    case kSmpAuthenticationRequirements:
      return "authentication requirements";
    case kSmpConfirmValueFailed:
      return "confirm value failed";
    case kSmpPairingNotSupported:
      return "pairing not supported";
    case kSmpEncryptionKeySize:
      return "encryption key size";
    case kSmpCommandNotSupported:
      return "command not supported";
    case kSmpUnspecifiedReason:
      return "unspecified reason";
    case 0x09:
      return "repeated attempts";
    case kSmpInvalidParameters:
      return "invalid parameters";
    case kSmpDhKeyCheckFailed:
      return "DHKey check failed";
    case 0x0C:
      return "numeric comparison failed";
    default:
      return "unknown reason";
  }
}

Address make_rpa(const Key& irk) {
  uint8_t random[3];
  ble_random(random);
  // Keeps the 22 low random bits and sets bit 22 while leaving bit 23 clear. These top two bits of
  // prand (0b01) mark a resolvable private address.
  const uint32_t prand =
      ((random[0] | random[1] << 8 | static_cast<uint32_t>(random[2]) << 16) & 0x3FFFFF) | 0x400000;
  const uint32_t hash = ble_ah(reversed(irk), prand);
  Address address;
  // The type value 1 marks a random address, which an RPA is.
  address.type = 1;
  // In air order, the 24-bit hash fills octets 0 to 2 and prand fills octets 3 to 5, each least
  // significant first. The marker bits therefore land in bytes[5].
  address.bytes = {static_cast<uint8_t>(hash),
                   static_cast<uint8_t>(hash >> 8),
                   static_cast<uint8_t>(hash >> 16),
                   static_cast<uint8_t>(prand),
                   static_cast<uint8_t>(prand >> 8),
                   static_cast<uint8_t>(prand >> 16)};
  return address;
}

// Recomputes ah over the address's own prand with this IRK and compares it with the hash in the
// low three octets. The address must carry the resolvable marker, and an all-zero IRK is turned
// away before any hashing.
bool rpa_matches(const Address& address, const Key& irk) {
  if (!address.resolvable() || irk == Key{}) {
    return false;
  }
  const uint32_t prand =
      address.bytes[3] | address.bytes[4] << 8 | static_cast<uint32_t>(address.bytes[5]) << 16;
  const uint32_t hash =
      address.bytes[0] | address.bytes[1] << 8 | static_cast<uint32_t>(address.bytes[2]) << 16;
  return ble_ah(reversed(irk), prand) == hash;
}

// Produces the type octet followed by the six address octets, most significant first, which is the
// reverse of the air order in Address::bytes.
Address56 address56(const Address& address) {
  Address56 out;
  out[0] = address.type;
  for (size_t i = 0; i < 6; i++) {
    out[1 + i] = address.bytes[5 - i];
  }
  return out;
}

// Zeroes every octet from index size upward. For example, size 7 keeps octets 0 to 6, the least
// significant in air order, and clears octets 7 to 15.
Key masked_key(const Key& key, uint8_t size) {
  Key out = key;
  for (size_t i = size; i < out.size(); i++) {
    out[i] = 0;  // air order: the most significant octets are the last
  }
  return out;
}

std::vector<uint8_t> smp_pdu(uint8_t code, std::span<const uint8_t> body) {
  std::vector<uint8_t> pdu(1 + body.size());
  pdu[0] = code;
  // Skips the copy for a body-less PDU, so memcpy never sees the data pointer of an empty span.
  if (!body.empty()) {
    memcpy(pdu.data() + 1, body.data(), body.size());
  }
  return pdu;
}

SmpResponder::SmpResponder(const Address& initiator,
                           const Address& responder,
                           const Address& identity,
                           const Key& local_irk)
    : initiator_(initiator), responder_(responder), identity_(identity), local_irk_(local_irk) {}

// Moves the state machine to kFailed. It also queues one Pairing Failed PDU carrying the reason,
// and reports that reason to the caller.
SmpResponder::Output SmpResponder::fail(uint8_t reason) {
  phase_ = Phase::kFailed;
  Output out;
  const uint8_t body[] = {reason};
  out.pdus.push_back(smp_pdu(kSmpPairingFailed, body));
  out.failed = reason;
  return out;
}

// Unlike fail(), nothing is queued. An idle, finished or already failed responder keeps its phase.
void SmpResponder::abandon() {
  if (in_progress()) {
    phase_ = Phase::kFailed;
  }
}

// The checks run in a set order. Pairing Failed is honoured in any phase, and a new request is
// judged before the generic code checks. Codes above 0x0E are refused, initiator-only commands are
// ignored, and distribution PDUs go to on_key. Everything else must match the current step.
SmpResponder::Output SmpResponder::on_pdu(std::span<const uint8_t> pdu) {
  if (pdu.empty()) {
    return {};
  }
  const uint8_t code = pdu[0];
  // A failure from the peer sends nothing back. A failure with no reason octet is reported as
  // unspecified.
  if (code == kSmpPairingFailed) {
    Output out;
    if (in_progress()) {
      phase_ = Phase::kFailed;
      out.failed = pdu.size() >= 2 ? pdu[1] : static_cast<uint8_t>(kSmpUnspecifiedReason);
    }
    return out;
  }
  // A second request during a pairing fails that pairing instead of restarting it.
  if (code == kSmpPairingRequest) {
    if (in_progress()) {
      return fail(kSmpUnspecifiedReason);
    }
    if (pdu.size() != 7) {
      return fail(kSmpInvalidParameters);
    }
    // Octet 4 is the initiator's maximum key size, which must lie within 7 to 16 octets.
    if (pdu[4] < 7 || pdu[4] > 16) {
      return fail(kSmpEncryptionKeySize);
    }
    // Keeps the raw request for c1, f6 and respond(). The pairing then stalls until the
    // application calls respond().
    memcpy(preq_.data(), pdu.data(), 7);
    phase_ = Phase::kWaitApplication;
    Output out;
    out.ask_application = true;
    return out;
  }
  if (code > kSmpKeypressNotification) {
    return fail(kSmpCommandNotSupported);
  }
  if (code == kSmpSecurityRequest || code == kSmpKeypressNotification) {
    return {};  // for an initiator; nothing to do here
  }
  if (phase_ == Phase::kWaitInitiatorKeys) {
    return on_key(pdu);
  }
  if (!in_progress() || phase_ == Phase::kWaitApplication || phase_ == Phase::kWaitEncryption) {
    // Out of turn: a pairing under way fails, a stray PDU without one is ignored.
    return in_progress() ? fail(kSmpUnspecifiedReason) : Output{};
  }
  return on_step(pdu);
}

std::optional<SmpResponder::Output> SmpResponder::respond(uint8_t io_capability, bool mitm) {
  if (phase_ != Phase::kWaitApplication) {
    return std::nullopt;
  }
  // The IO capability and AuthReq come from octets 1 and 3 of the stored request.
  const uint8_t initiator_io = preq_[1];
  const uint8_t initiator_auth = preq_[3];
  if (!just_works(initiator_io, initiator_auth, io_capability, mitm)) {
    return fail(kSmpAuthenticationRequirements);
  }
  sc_ = (initiator_auth & kAuthSc) != 0;
  // Only the low two AuthReq bits hold the bonding flags, so the value must equal exactly
  // kAuthBonding.
  bonding_ = (initiator_auth & 0x03) == kAuthBonding;
  // Under Secure Connections the LTK comes from f5 on both sides, so only identity keys are
  // distributed. Legacy pairing also hands out an encryption key. Without bonding, no keys are
  // distributed at all.
  const uint8_t supported = sc_ ? kDistIdKey : (kDistEncKey | kDistIdKey);
  init_dist_ = bonding_ ? (preq_[5] & supported) : 0;
  resp_dist_ = bonding_ ? (preq_[6] & supported) : 0;
  // Our response offers 16 octets, so the smaller of the two sizes, which is the negotiated one,
  // is always the initiator's.
  key_size_ = preq_[4];
  const uint8_t auth = static_cast<uint8_t>((bonding_ ? kAuthBonding : 0) | (mitm ? kAuthMitm : 0) |
                                            (sc_ ? kAuthSc : 0));
  pres_ = {kSmpPairingResponse, io_capability, 0, auth, 16, init_dist_, resp_dist_};
  keys_ = BondKeys{};
  keys_.sc = sc_;
  Output out;
  out.pdus.push_back(std::vector<uint8_t>(pres_.begin(), pres_.end()));
  // Secure Connections next waits for the peer's public key. Legacy pairing waits for Mconfirm,
  // and its LTK, Rand and EDIV are drawn now so that on_encrypted() can distribute them.
  if (sc_) {
    phase_ = Phase::kWaitPublicKey;
    out.sc_method = true;
    own_key_ = ble_p256_generate();
  } else {
    phase_ = Phase::kWaitConfirm;
    // The key we give the peer for later encryptions.
    ble_random(keys_.ltk);
    keys_.ltk = masked_key(keys_.ltk, key_size_);
    ble_random(keys_.rand);
    uint8_t ediv[2];
    ble_random(ediv);
    keys_.ediv = static_cast<uint16_t>(ediv[0] | ediv[1] << 8);
  }
  return out;
}

SmpResponder::Output SmpResponder::on_step(std::span<const uint8_t> pdu) {
  const uint8_t code = pdu[0];
  Output out;
  switch (phase_) {
    case Phase::kWaitPublicKey: {
      if (code != kSmpPairingPublicKey || pdu.size() != 65) {
        return fail(code != kSmpPairingPublicKey ? kSmpUnspecifiedReason : kSmpInvalidParameters);
      }
      // Both coordinates arrive least significant first and are reversed into crypto order. The DH
      // step fails the pairing with invalid parameters if ble_p256_dh rejects the point.
      peer_x_ = reversed_from<32>(pdu.data() + 1);
      const Coordinate peer_y = reversed_from<32>(pdu.data() + 33);
      if (!ble_p256_dh(own_key_.private_key, peer_x_, peer_y, &dhkey_)) {
        return fail(kSmpInvalidParameters);
      }
      std::vector<uint8_t> key;
      const Coordinate x = reversed(own_key_.x);
      const Coordinate y = reversed(own_key_.y);
      key.insert(key.end(), x.begin(), x.end());
      key.insert(key.end(), y.begin(), y.end());
      out.pdus.push_back(smp_pdu(kSmpPairingPublicKey, key));
      // For Just Works the responder sends Cb = f4(PKbx, PKax, Nb, 0) straight after its own
      // public key, then waits for Na.
      ble_random(nb_);
      const Key confirm = to_air(ble_f4(own_key_.x, peer_x_, nb_, 0));
      out.pdus.push_back(smp_pdu(kSmpPairingConfirm, confirm));
      phase_ = Phase::kWaitRandom;
      return out;
    }
    case Phase::kWaitConfirm: {
      if (code != kSmpPairingConfirm || pdu.size() != 17) {
        return fail(code != kSmpPairingConfirm ? kSmpUnspecifiedReason : kSmpInvalidParameters);
      }
      // Mconfirm is kept until Mrand arrives. Sconfirm is c1 over Srand with the zero TK of Just
      // Works, both pairing commands, and both addresses as on the air.
      mconfirm_ = to_crypto(pdu.subspan(1));
      ble_random(srand_);
      const Key128 sconfirm = ble_c1(Key128{},
                                     srand_,
                                     reversed(preq_),
                                     reversed(pres_),
                                     initiator_.type,
                                     reversed(initiator_.bytes),
                                     responder_.type,
                                     reversed(responder_.bytes));
      out.pdus.push_back(smp_pdu(kSmpPairingConfirm, to_air(sconfirm)));
      phase_ = Phase::kWaitRandom;
      return out;
    }
    case Phase::kWaitRandom: {
      if (code != kSmpPairingRandom || pdu.size() != 17) {
        return fail(code != kSmpPairingRandom ? kSmpUnspecifiedReason : kSmpInvalidParameters);
      }
      if (sc_) {
        // Under Secure Connections the responder does not check anything here. It stores Na,
        // discloses Nb, and relies on the initiator's DHKey check that follows.
        na_ = to_crypto(pdu.subspan(1));
        out.pdus.push_back(smp_pdu(kSmpPairingRandom, to_air(nb_)));
        phase_ = Phase::kWaitDhKeyCheck;
        return out;
      }
      // Recomputes Mconfirm from the disclosed Mrand. A mismatch fails with confirm value failed
      // before Srand is revealed.
      const Key128 mrand = to_crypto(pdu.subspan(1));
      const Key128 expected = ble_c1(Key128{},
                                     mrand,
                                     reversed(preq_),
                                     reversed(pres_),
                                     initiator_.type,
                                     reversed(initiator_.bytes),
                                     responder_.type,
                                     reversed(responder_.bytes));
      if (expected != mconfirm_) {
        return fail(kSmpConfirmValueFailed);
      }
      out.pdus.push_back(smp_pdu(kSmpPairingRandom, to_air(srand_)));
      // The STK is s1(TK, Srand, Mrand), cut to the negotiated size. The central must encrypt with
      // it before any keys are distributed.
      encryption_key_ = masked_key(to_air(ble_s1(Key128{}, srand_, mrand)), key_size_);
      phase_ = Phase::kWaitEncryption;
      return out;
    }
    case Phase::kWaitDhKeyCheck: {
      if (code != kSmpPairingDhKeyCheck || pdu.size() != 17) {
        return fail(code != kSmpPairingDhKeyCheck ? kSmpUnspecifiedReason : kSmpInvalidParameters);
      }
      // f5 derives MacKey and the LTK from the DH key, both nonces and both addresses. Ea is
      // checked with the initiator's values first, and only a match earns our Eb, which uses the
      // nonces, IO capability and addresses swapped.
      const Address56 a = address56(initiator_);
      const Address56 b = address56(responder_);
      Key128 mac_key;
      Key128 ltk;
      ble_f5(dhkey_, na_, nb_, a, b, &mac_key, &ltk);
      const Key128 ea = ble_f6(mac_key, na_, nb_, Key128{}, io_cap_of(preq_), a, b);
      if (ea != to_crypto(pdu.subspan(1))) {
        return fail(kSmpDhKeyCheckFailed);
      }
      const Key128 eb = ble_f6(mac_key, nb_, na_, Key128{}, io_cap_of(pres_), b, a);
      out.pdus.push_back(smp_pdu(kSmpPairingDhKeyCheck, to_air(eb)));
      keys_.ltk = masked_key(to_air(ltk), key_size_);
      // A Secure Connections LTK is used with EDIV 0 and Rand 0, so these fields are zeroed rather
      // than drawn at random.
      keys_.ediv = 0;
      keys_.rand = Rand{};
      encryption_key_ = keys_.ltk;
      phase_ = Phase::kWaitEncryption;
      return out;
    }
    default:
      return fail(kSmpUnspecifiedReason);
  }
}

// The key is offered only in kWaitEncryption. Before that it is not yet derived, and after
// on_encrypted() it is no longer wanted.
std::optional<Key> SmpResponder::encryption_key() const {
  if (phase_ != Phase::kWaitEncryption) {
    return std::nullopt;
  }
  return encryption_key_;
}

SmpResponder::Output SmpResponder::on_encrypted() {
  Output out;
  if (phase_ != Phase::kWaitEncryption) {
    return out;
  }
  // Our keys go out in a fixed order. Encryption Information and Central Identification come
  // first, the latter as EDIV, least significant octet first, followed by the 8 Rand octets.
  // Identity Information and the identity address follow, the address as a type octet and the 6
  // address octets.
  if ((resp_dist_ & kDistEncKey) != 0) {
    out.pdus.push_back(smp_pdu(kSmpEncryptionInformation, keys_.ltk));
    std::vector<uint8_t> ident = {static_cast<uint8_t>(keys_.ediv),
                                  static_cast<uint8_t>(keys_.ediv >> 8)};
    ident.insert(ident.end(), keys_.rand.begin(), keys_.rand.end());
    out.pdus.push_back(smp_pdu(kSmpCentralIdentification, ident));
  }
  if ((resp_dist_ & kDistIdKey) != 0) {
    out.pdus.push_back(smp_pdu(kSmpIdentityInformation, local_irk_));
    std::vector<uint8_t> address = {identity_.type};
    address.insert(address.end(), identity_.bytes.begin(), identity_.bytes.end());
    out.pdus.push_back(smp_pdu(kSmpIdentityAddressInformation, address));
  }
  // With nothing owed by the initiator the pairing ends here. keys_complete is reported only for a
  // bonding.
  if (init_dist_ == 0) {
    phase_ = Phase::kDone;
    out.keys_complete = bonding_;
    return out;
  }
  // Resets the per-pairing receive tracking before the initiator's keys arrive.
  received_dist_ = 0;
  id_info_received_ = false;
  enc_info_received_ = false;
  phase_ = Phase::kWaitInitiatorKeys;
  return out;
}

// Complete once every requested bit has arrived. For example, init_dist_ 0x03 with only Central
// Identification received gives 0x01, which is not complete. The identity address then brings it
// to 0x03.
bool SmpResponder::initiator_keys_complete() const {
  return (received_dist_ & init_dist_) == init_dist_;
}

SmpResponder::Output SmpResponder::on_key(std::span<const uint8_t> pdu) {
  const uint8_t code = pdu[0];
  switch (code) {
    case kSmpEncryptionInformation:
      // Encryption Information is accepted only when the initiator promised an encryption key.
      // Central Identification must follow it before kDistEncKey counts as received.
      if (pdu.size() != 17 || (init_dist_ & kDistEncKey) == 0) {
        return fail(kSmpInvalidParameters);
      }
      keys_.peer_ltk = take<16>(pdu, 1);
      enc_info_received_ = true;
      break;
    case kSmpCentralIdentification:
      if (pdu.size() != 11 || !enc_info_received_) {
        return fail(kSmpInvalidParameters);
      }
      keys_.peer_ediv = static_cast<uint16_t>(pdu[1] | pdu[2] << 8);
      keys_.peer_rand = take<8>(pdu, 3);
      received_dist_ |= kDistEncKey;
      break;
    case kSmpIdentityInformation:
      if (pdu.size() != 17 || (init_dist_ & kDistIdKey) == 0) {
        return fail(kSmpInvalidParameters);
      }
      keys_.peer_irk = take<16>(pdu, 1);
      id_info_received_ = true;
      break;
    case kSmpIdentityAddressInformation:
      // The address needs Identity Information first and a type of 0 or 1.
      if (pdu.size() != 8 || !id_info_received_ || pdu[1] > 1) {
        return fail(kSmpInvalidParameters);
      }
      keys_.peer_identity.type = pdu[1];
      keys_.peer_identity.bytes = take<6>(pdu, 2);
      keys_.have_peer_identity = true;
      received_dist_ |= kDistIdKey;
      break;
    // Any other code during distribution fails the pairing, Signing Information included.
    default:
      return fail(kSmpUnspecifiedReason);
  }
  Output out;
  if (initiator_keys_complete()) {
    phase_ = Phase::kDone;
    out.keys_complete = bonding_;
  }
  return out;
}

}  // namespace sim_ble
