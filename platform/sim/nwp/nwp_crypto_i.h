// Internals of the simulated network processor's security part, shared by its files: the
// device-unique wrapping key, the common flash and the accelerator's key wrapping.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "sl_status.h"

namespace sim_nwp {

// The key that wraps keys: AES-256, unique per simulated chip. It lives in the identity file of
// the state directory and nowhere else; no interface of the network processor returns it.
using DeviceKey = std::array<uint8_t, 32>;

// The device key of a simulated chip without a state directory (unit tests).
DeviceKey builtin_device_key();
// Installs the device key for this run (called when the identity is loaded).
void set_device_key(const DeviceKey& key);

// Wraps `length` bytes of `key` (zero-padded to whole 16-byte blocks) into `out`, which receives
// the rounded length. `iv_mode` 0 is ECB, 1 CBC with `iv`. False for another mode.
bool wrap_with_device_key(
    const uint8_t* key, size_t length, uint32_t iv_mode, const uint8_t* iv, uint8_t* out);
// The reverse: `length` (a multiple of 16) bytes of blob into `out`.
bool unwrap_with_device_key(
    const uint8_t* blob, size_t length, uint32_t iv_mode, const uint8_t* iv, uint8_t* out);

// Signs `hash` with the P-256/P-224 scalar `d` (big-endian, `d_length` bytes) into a DER
// signature; returns SL_STATUS_OK or why not. Used by the accelerator and the wrapped-key PSA
// driver.
sl_status_t ecdsa_sign_hash(uint8_t curve_id,
                            const uint8_t* d,
                            size_t d_length,
                            const uint8_t* hash,
                            size_t hash_length,
                            uint8_t* signature,
                            size_t capacity,
                            size_t* signature_length);

// The common flash, backed by DIR/nwp_flash.img or by memory (no state directory).
void flash_open(const std::string& dir);
// Forgets the power cut and the TRNG's programmed key (a power cycle of the network processor).
void security_reset();

}  // namespace sim_nwp
