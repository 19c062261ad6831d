// What the vyxel provider reads from outside: key URIs, VYXEL KEY PEM files and the slot's
// certificate as the co-processor hands it out. Pure functions.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace vyxel::provider {

inline constexpr size_t kPublicKeySize = 65;
inline constexpr int kNotAVyxelKey = -2;

// "vyxel:slot=N" with N 0 or 1: N; anything else: -1.
int parse_uri(const char* uri);

// The slot a PEM text's "-----BEGIN VYXEL KEY-----" block names ("slot=N", blanks ignored):
// 0 or 1; -1 for a block naming no valid slot; kNotAVyxelKey when there is no such block.
int pem_key_slot(const std::string& text);

// The uncompressed P-256 point of a DER X.509 certificate's subject public key; false when the
// certificate does not parse that far or its key is not a P-256 key.
bool certificate_public_key(const std::vector<uint8_t>& der,
                            std::array<uint8_t, kPublicKeySize>* point);

}  // namespace vyxel::provider
