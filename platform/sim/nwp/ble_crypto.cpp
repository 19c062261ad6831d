// The cryptographic toolbox of Bluetooth LE security on Mbed TLS.
#include "ble_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <vector>

namespace sim_ble {

namespace {

// The salt of f5's first step.
constexpr Key128 kF5Salt = {
    0x6C, 0x88, 0x83, 0x91, 0xAA, 0xF5, 0xA5, 0x38, 0x60, 0x37, 0x0B, 0xDB, 0x5A, 0x60, 0x83, 0xBE};
// f5's key id "btle".
constexpr uint8_t kF5KeyId[4] = {0x62, 0x74, 0x6C, 0x65};

// Adapts ble_random to the random-generator callback that Mbed TLS takes for key generation, point
// multiplication and the shared-secret computation. It always reports success, since ble_random
// returns only once every octet of `out` is filled.
int random_source(void* context, unsigned char* out, size_t size) {
  (void)context;
  ble_random(std::span<uint8_t>(out, size));
  return 0;
}

// Follows every library call here whose failure cannot come from the caller's data. ble_p256_dh
// tests the peer's point itself first, so a bad peer key returns false instead of reaching an
// abort.
void require(int result) {
  // The inputs are fixed-size and the algorithms are compiled in: a failure is a broken build.
  if (result != 0) {
    abort();
  }
}

// The curve and a key pair, freed on scope exit.
struct Ecp {
  mbedtls_ecp_group group;
  mbedtls_mpi d;
  mbedtls_ecp_point q;
  // The constructor loads the P-256 parameters, and the destructor frees in the reverse order of
  // initialisation. Copies are deleted because the Mbed TLS structures own heap memory, and two
  // copies would each free it.
  Ecp() {
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    require(mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1));
  }
  ~Ecp() {
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&group);
  }
  Ecp(const Ecp&) = delete;
  Ecp& operator=(const Ecp&) = delete;

  // mbedtls_mpi_write_binary writes big-endian and pads with leading zeros to the buffer size. A
  // coordinate with a small value still fills all 32 octets, most significant first, which is the
  // form the header promises.
  void export_public(P256KeyPair* pair) const {
    require(mbedtls_mpi_write_binary(&q.X, pair->x.data(), pair->x.size()));
    require(mbedtls_mpi_write_binary(&q.Y, pair->y.data(), pair->y.size()));
  }
};

}  // namespace

// getrandom may return fewer octets than asked. The loop keeps requesting the remainder at the
// right offset, and a call that returns zero or fails adds nothing and is made again.
void ble_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    }
  }
}

// One block in ECB mode, with no chaining or padding: exactly 16 octets in and 16 out, in the same
// order as the key and plaintext are given.
Key128 ble_e(const Key128& key, const Key128& plaintext) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  require(mbedtls_aes_setkey_enc(&aes, key.data(), 128));
  Key128 out;
  require(mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, plaintext.data(), out.data()));
  mbedtls_aes_free(&aes);
  return out;
}

// CMAC over AES-128, whose 16-octet tag is the building block of f4, f5, f6 and g2 below.
Key128 ble_aes_cmac(const Key128& key, std::span<const uint8_t> message) {
  Key128 out;
  static const uint8_t kNothing = 0;  // Mbed TLS wants a pointer even for an empty message
  require(mbedtls_cipher_cmac(mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB),
                              key.data(),
                              128,
                              message.empty() ? &kNothing : message.data(),
                              message.size(),
                              out.data()));
  return out;
}

// The message is U || V || Z, 32 + 32 + 1 = 65 octets, keyed with the nonce X.
Key128 ble_f4(const Coordinate& u, const Coordinate& v, const Key128& x, uint8_t z) {
  std::vector<uint8_t> m(u.begin(), u.end());
  m.insert(m.end(), v.begin(), v.end());
  m.push_back(z);
  return ble_aes_cmac(x, m);
}

void ble_f5(const Coordinate& w,
            const Key128& n1,
            const Key128& n2,
            const Address56& a1,
            const Address56& a2,
            Key128* mac_key,
            Key128* ltk) {
  // T is the only thing derived from the Diffie-Hellman key. Both outputs below are CMACs keyed
  // with T over the same message.
  const Key128 t = ble_aes_cmac(kF5Salt, w);
  // The message is counter(1) || key id(4) || N1(16) || N2(16) || A1(7) || A2(7) || length(2), 53
  // octets in all.
  std::vector<uint8_t> m;
  m.push_back(0);  // counter
  m.insert(m.end(), kF5KeyId, kF5KeyId + sizeof(kF5KeyId));
  m.insert(m.end(), n1.begin(), n1.end());
  m.insert(m.end(), n2.begin(), n2.end());
  m.insert(m.end(), a1.begin(), a1.end());
  m.insert(m.end(), a2.begin(), a2.end());
  m.push_back(0x01);  // length: 256 bits
  m.push_back(0x00);
  *mac_key = ble_aes_cmac(t, m);
  // Only the counter octet changes between the two CMACs: 0 gives the MAC key and 1 gives the
  // long-term key.
  m[0] = 1;
  *ltk = ble_aes_cmac(t, m);
}

Key128 ble_f6(const Key128& w,
              const Key128& n1,
              const Key128& n2,
              const Key128& r,
              const std::array<uint8_t, 3>& io_cap,
              const Address56& a1,
              const Address56& a2) {
  // The message is N1 || N2 || R || IOcap || A1 || A2, 16 + 16 + 16 + 3 + 7 + 7 = 65 octets.
  std::vector<uint8_t> m(n1.begin(), n1.end());
  m.insert(m.end(), n2.begin(), n2.end());
  m.insert(m.end(), r.begin(), r.end());
  m.insert(m.end(), io_cap.begin(), io_cap.end());
  m.insert(m.end(), a1.begin(), a1.end());
  m.insert(m.end(), a2.begin(), a2.end());
  return ble_aes_cmac(w, m);
}

// The 80-octet message U || V || Y is MACed with X. The result is the tag's last four octets read
// big-endian: octets 2f 9e d5 ba give 0x2f9ed5ba.
uint32_t ble_g2(const Coordinate& u, const Coordinate& v, const Key128& x, const Key128& y) {
  std::vector<uint8_t> m(u.begin(), u.end());
  m.insert(m.end(), v.begin(), v.end());
  m.insert(m.end(), y.begin(), y.end());
  const Key128 mac = ble_aes_cmac(x, m);
  return static_cast<uint32_t>(mac[12]) << 24 | static_cast<uint32_t>(mac[13]) << 16 |
         static_cast<uint32_t>(mac[14]) << 8 | mac[15];
}

Key128 ble_c1(const Key128& k,
              const Key128& r,
              const std::array<uint8_t, 7>& preq,
              const std::array<uint8_t, 7>& pres,
              uint8_t iat,
              const std::array<uint8_t, 6>& ia,
              uint8_t rat,
              const std::array<uint8_t, 6>& ra) {
  // p1 = pres || preq || rat' || iat', p2 = padding || ia || ra (most significant first).
  Key128 p1{};
  // The arrays are most significant first. pres fills octets 0–6, preq 7–13, rat sits at 14 and
  // iat at 15. Only the low bit of each address type is kept.
  memcpy(&p1[0], pres.data(), 7);
  memcpy(&p1[7], preq.data(), 7);
  p1[14] = rat & 0x01;
  p1[15] = iat & 0x01;
  Key128 p2{};
  // The first four octets stay zero as padding, ia occupies 4–9 and ra occupies 10–15.
  memcpy(&p2[4], ia.data(), 6);
  memcpy(&p2[10], ra.data(), 6);
  Key128 block;
  // c1 = e(k, e(k, r XOR p1) XOR p2). The first pass mixes in r and p1, the second mixes in p2.
  for (size_t i = 0; i < 16; i++) {
    block[i] = r[i] ^ p1[i];
  }
  block = ble_e(k, block);
  for (size_t i = 0; i < 16; i++) {
    block[i] ^= p2[i];
  }
  return ble_e(k, block);
}

Key128 ble_s1(const Key128& k, const Key128& r1, const Key128& r2) {
  Key128 r;
  // In a most-significant-first 16-octet value, octets 8–15 are the least significant half. r is
  // therefore r1's low half followed by r2's low half.
  memcpy(&r[0], &r1[8], 8);
  memcpy(&r[8], &r2[8], 8);
  return ble_e(k, r);
}

uint32_t ble_ah(const Key128& irk, uint32_t prand) {
  Key128 r{};
  // Only prand's low 24 bits are used, placed most significant first in the block's last three
  // octets. For example, 0x708194 gives r[13]=0x70, r[14]=0x81 and r[15]=0x94. The hash is
  // likewise the encrypted block's last three octets.
  r[13] = static_cast<uint8_t>(prand >> 16);
  r[14] = static_cast<uint8_t>(prand >> 8);
  r[15] = static_cast<uint8_t>(prand);
  const Key128 out = ble_e(irk, r);
  return static_cast<uint32_t>(out[13]) << 16 | static_cast<uint32_t>(out[14]) << 8 | out[15];
}

P256KeyPair ble_p256_generate() {
  Ecp ecp;
  // Draws the scalar d from random_source and computes Q = d·G in one call.
  require(mbedtls_ecdh_gen_public(&ecp.group, &ecp.d, &ecp.q, random_source, nullptr));
  P256KeyPair pair;
  // The private key is written big-endian and zero-padded to 32 octets, the same form
  // ble_p256_from_private and ble_p256_dh read back.
  require(mbedtls_mpi_write_binary(&ecp.d, pair.private_key.data(), pair.private_key.size()));
  ecp.export_public(&pair);
  return pair;
}

P256KeyPair ble_p256_from_private(const std::array<uint8_t, 32>& private_key) {
  Ecp ecp;
  // mbedtls_mpi_read_binary reads the 32 octets big-endian, matching how the keys are written out.
  require(mbedtls_mpi_read_binary(&ecp.d, private_key.data(), private_key.size()));
  // Computes Q = d·G. The random source is passed to Mbed TLS for use during the multiplication,
  // and it does not change the result.
  require(mbedtls_ecp_mul(&ecp.group, &ecp.q, &ecp.d, &ecp.group.G, random_source, nullptr));
  P256KeyPair pair;
  pair.private_key = private_key;
  ecp.export_public(&pair);
  return pair;
}

bool ble_p256_dh(const std::array<uint8_t, 32>& private_key,
                 const Coordinate& peer_x,
                 const Coordinate& peer_y,
                 Coordinate* dhkey) {
  Ecp ecp;
  require(mbedtls_mpi_read_binary(&ecp.d, private_key.data(), private_key.size()));
  require(mbedtls_mpi_read_binary(&ecp.q.X, peer_x.data(), peer_x.size()));
  require(mbedtls_mpi_read_binary(&ecp.q.Y, peer_y.data(), peer_y.size()));
  // Setting Z to 1 makes (X, Y) an affine point in Mbed TLS's projective representation.
  // mbedtls_ecp_check_pubkey refuses a point whose Z is not 1.
  require(mbedtls_mpi_lset(&ecp.q.Z, 1));
  // A key that is not on the curve would leak our private key (invalid-curve attack).
  if (mbedtls_ecp_check_pubkey(&ecp.group, &ecp.q) != 0) {
    // On refusal `dhkey` is left untouched.
    return false;
  }
  mbedtls_mpi z;
  mbedtls_mpi_init(&z);
  // z receives the X coordinate of d·Q, the value the Diffie-Hellman key consists of.
  const int result =
      mbedtls_ecdh_compute_shared(&ecp.group, &z, &ecp.q, &ecp.d, random_source, nullptr);
  if (result == 0) {
    // Written big-endian into 32 octets, which is the form f5's `w` takes.
    require(mbedtls_mpi_write_binary(&z, dhkey->data(), dhkey->size()));
  }
  mbedtls_mpi_free(&z);
  // A failure of the computation also yields false with `dhkey` untouched, instead of an abort.
  return result == 0;
}

}  // namespace sim_ble
