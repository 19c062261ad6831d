// The cryptographic toolbox of Bluetooth LE security, on Mbed TLS: the AES-128 function e,
// AES-CMAC, the LE Secure Connections functions f4, f5, f6 and g2, the legacy pairing functions c1
// and s1, the address hash ah of resolvable private addresses, and P-256 key pairs with their
// Diffie-Hellman key. Shared by the network processor's security manager and the centrals on the
// simulated air. Pure functions (the key generation draws from the system's random source);
// any thread.
//
// Byte order: every value here is written most significant octet first, as the Bluetooth Core
// document writes its functions and sample data. Values on the air (SMP PDUs, addresses in
// HCI order) are least significant octet first: reverse them with `reversed`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <span>

namespace sim_ble {

using Key128 = std::array<uint8_t, 16>;
using Coordinate = std::array<uint8_t, 32>;
// An address for f5 and f6: its type (0 public, 1 random), then the six octets.
using Address56 = std::array<uint8_t, 7>;

template <size_t N>
std::array<uint8_t, N> reversed(const std::array<uint8_t, N>& in) {
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; i++) {
    out[i] = in[N - 1 - i];
  }
  return out;
}

// Copies N octets from `in` in reverse order.
template <size_t N>
std::array<uint8_t, N> reversed_from(const uint8_t* in) {
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; i++) {
    out[i] = in[N - 1 - i];
  }
  return out;
}

// AES-128 encryption of one block.
Key128 ble_e(const Key128& key, const Key128& plaintext);
// AES-CMAC (RFC 4493) of `message` with `key`.
Key128 ble_aes_cmac(const Key128& key, std::span<const uint8_t> message);

// LE Secure Connections confirm value: AES-CMAC_X(U || V || Z).
Key128 ble_f4(const Coordinate& u, const Coordinate& v, const Key128& x, uint8_t z);
// LE Secure Connections key derivation: the MAC key and the long-term key from the
// Diffie-Hellman key `w`, the nonces and the two addresses (initiator first).
void ble_f5(const Coordinate& w,
            const Key128& n1,
            const Key128& n2,
            const Address56& a1,
            const Address56& a2,
            Key128* mac_key,
            Key128* ltk);
// LE Secure Connections DHKey check: AES-CMAC_W(N1 || N2 || R || IOcap || A1 || A2).
Key128 ble_f6(const Key128& w,
              const Key128& n1,
              const Key128& n2,
              const Key128& r,
              const std::array<uint8_t, 3>& io_cap,
              const Address56& a1,
              const Address56& a2);
// LE Secure Connections numeric comparison value (32 bits; the six digits are it mod 10^6).
uint32_t ble_g2(const Coordinate& u, const Coordinate& v, const Key128& x, const Key128& y);

// Legacy pairing confirm value. `preq` and `pres` are the 7-octet pairing request and response
// commands, `ia`/`ra` the initiator's and responder's addresses, `iat`/`rat` their types.
Key128 ble_c1(const Key128& k,
              const Key128& r,
              const std::array<uint8_t, 7>& preq,
              const std::array<uint8_t, 7>& pres,
              uint8_t iat,
              const std::array<uint8_t, 6>& ia,
              uint8_t rat,
              const std::array<uint8_t, 6>& ra);
// Legacy pairing short-term key: e(k, r1' || r2'), the low halves of r1 and r2.
Key128 ble_s1(const Key128& k, const Key128& r1, const Key128& r2);

// The 24-bit hash of a resolvable private address with random part `prand` (24 bits).
uint32_t ble_ah(const Key128& irk, uint32_t prand);

// Fills `out` from the system's random source.
void ble_random(std::span<uint8_t> out);

// A P-256 key pair.
struct P256KeyPair {
  std::array<uint8_t, 32> private_key;
  Coordinate x;
  Coordinate y;
};
// A fresh key pair.
P256KeyPair ble_p256_generate();
// The public key of `private_key` (for the published debug and sample keys).
P256KeyPair ble_p256_from_private(const std::array<uint8_t, 32>& private_key);
// The Diffie-Hellman key (the X coordinate of the shared point) of our `private_key` and the
// peer's public key; false when the peer's key is not a point of the curve.
bool ble_p256_dh(const std::array<uint8_t, 32>& private_key,
                 const Coordinate& peer_x,
                 const Coordinate& peer_y,
                 Coordinate* dhkey);

}  // namespace sim_ble
