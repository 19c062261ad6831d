// What the self-tests share: printing buffers, verdict lines and the published test vectors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cli/cli_registry.h"

/// `tag`, then "%02X" per byte, then a line end.
void crypto_common_print_buffer_hex(const char* tag, const uint8_t* buffer, size_t length);
/// `tag`, then the bytes as characters ("[00]" for a zero byte), then a line end.
void crypto_common_print_buffer_char(const char* tag, const uint8_t* buffer, size_t length);

/// Verdict lines: green "%s mode success" or red "%s mode failed", in the AES form (line end
/// before the colour reset) or the HMAC/SHA form (reset first).
void crypto_common_print_aes_verdict(const char* tag, bool ok);
void crypto_common_print_verdict(const char* tag, bool ok);

// NIST SP 800-38A, appendix F: the plaintext's first two blocks, the keys, the CBC IV and the CTR
// initial counter.
extern const uint8_t crypto_vector_sp800_38a_plaintext[32];
extern const uint8_t crypto_vector_sp800_38a_key128[16];
extern const uint8_t crypto_vector_sp800_38a_key192[24];
extern const uint8_t crypto_vector_sp800_38a_key256[32];
extern const uint8_t crypto_vector_sp800_38a_iv[16];
extern const uint8_t crypto_vector_sp800_38a_counter[16];

// RFC 6979, A.2.5 (P-256) and A.2.4 (P-224): private keys and their uncompressed public keys;
// the P-256 SHA-256 signature of the message "sample" in DER.
extern const uint8_t crypto_vector_p256_private[32];
extern const uint8_t crypto_vector_p256_public[65];
extern const uint8_t crypto_vector_p224_private[28];
extern const uint8_t crypto_vector_p224_public[57];
extern const char crypto_vector_rfc6979_message[];  // "sample"
extern const uint8_t crypto_vector_rfc6979_p256_sha256_der[72];

/// The 32-byte message the round trips sign and encrypt (printable).
extern const uint8_t crypto_vector_message[32];
