// The vyxel provider's parsers of outside input.
#include "provider_parse.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace vyxel::provider {

namespace {

// The markers pem_key_slot looks for; the body between them must read "slot=N".
constexpr const char* kPemBegin = "-----BEGIN VYXEL KEY-----";
constexpr const char* kPemEnd = "-----END VYXEL KEY-----";

// Reads one DER element at `p` (before `end`): its tag, and its content in [*content, *next).
bool der_element(const uint8_t* p,
                 const uint8_t* end,
                 uint8_t* tag,
                 const uint8_t** content,
                 const uint8_t** next) {
  // Single-byte tag. In short form, byte 1 is the length. In long form, 0x80 plus 1–3 length bytes
  // follow, big-endian, so 30 82 01 2C is a SEQUENCE of 300 content bytes starting at p + 4.
  // Indefinite length (0x80), more than 3 length bytes and content running past end are all
  // refused.
  if (end - p < 2) {
    return false;
  }
  *tag = p[0];
  size_t length = p[1];
  p += 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 3 || static_cast<size_t>(end - p) < count) {
      return false;
    }
    length = 0;
    for (size_t i = 0; i < count; i++) {
      length = length << 8 | *p++;
    }
  }
  if (static_cast<size_t>(end - p) < length) {
    return false;
  }
  *content = p;
  *next = p + length;
  return true;
}

}  // namespace

int parse_uri(const char* uri) {
  if (uri == nullptr || strncmp(uri, "vyxel:slot=", 11) != 0) {
    return -1;
  }
  const char* digits = uri + 11;
  // Exactly one digit, 0 or 1, then the end: "slot=01", "slot=2" and "slot=" all give -1.
  if ((digits[0] == '0' || digits[0] == '1') && digits[1] == '\0') {
    return digits[0] - '0';
  }
  return -1;
}

int pem_key_slot(const std::string& text) {
  const size_t begin = text.find(kPemBegin);
  if (begin == std::string::npos) {
    return kNotAVyxelKey;
  }
  const size_t body_start = begin + strlen(kPemBegin);
  const size_t end = text.find(kPemEnd, body_start);
  if (end == std::string::npos) {
    return kNotAVyxelKey;
  }
  std::string body = text.substr(body_start, end - body_start);
  // Blanks are removed, so "slot = 1" on its own line becomes "slot=1", and
  // parse_uri("vyxel:slot=1") gives 1.
  body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return isspace(c) != 0; }),
             body.end());
  return parse_uri(("vyxel:" + body).c_str());
}

bool certificate_public_key(const std::vector<uint8_t>& der,
                            std::array<uint8_t, kPublicKeySize>* point) {
  static const uint8_t kEcPublicKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  static const uint8_t kPrime256v1[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  const uint8_t* end = der.data() + der.size();
  uint8_t tag;
  const uint8_t* content;
  const uint8_t* next;
  // Certificate SEQUENCE { tbsCertificate SEQUENCE { [0] version?, serial, signature, issuer,
  // validity, subject, subjectPublicKeyInfo, ... } ... }
  if (!der_element(der.data(), end, &tag, &content, &next) || tag != 0x30) {
    return false;
  }
  // content and next are passed by value before being overwritten, so this descends into the outer
  // SEQUENCE's content.
  if (!der_element(content, next, &tag, &content, &next) || tag != 0x30) {
    return false;
  }
  const uint8_t* p = content;
  const uint8_t* tbs_end = next;
  if (!der_element(p, tbs_end, &tag, &content, &next)) {
    return false;
  }
  // Without the [0] version, the element just read is the serial, and the skip loop starts at it.
  if (tag == 0xA0) {  // explicit version
    p = next;
  }
  for (int skip = 0; skip < 5; skip++) {  // serial, signature, issuer, validity, subject
    if (!der_element(p, tbs_end, &tag, &content, &next)) {
      return false;
    }
    p = next;
  }
  const uint8_t* spki_end;
  if (!der_element(p, tbs_end, &tag, &content, &spki_end) || tag != 0x30) {
    return false;
  }
  const uint8_t* algorithm_end;
  if (!der_element(content, spki_end, &tag, &content, &algorithm_end) || tag != 0x30) {
    return false;
  }
  const size_t algorithm_size = static_cast<size_t>(algorithm_end - content);
  // The algorithm SEQUENCE must hold exactly the two tables back to back; extra or different
  // parameters fail.
  if (algorithm_size != sizeof(kEcPublicKey) + sizeof(kPrime256v1) ||
      memcmp(content, kEcPublicKey, sizeof(kEcPublicKey)) != 0 ||
      memcmp(content + sizeof(kEcPublicKey), kPrime256v1, sizeof(kPrime256v1)) != 0) {
    return false;
  }
  // A BIT STRING of 66 bytes: a zero unused-bits count, then the 65-byte point beginning with
  // 0x04. The copy starts after the count, so the output keeps the 0x04.
  if (!der_element(algorithm_end, spki_end, &tag, &content, &next) || tag != 0x03 ||
      next - content != 1 + static_cast<std::ptrdiff_t>(kPublicKeySize) || content[0] != 0 ||
      content[1] != 0x04) {
    return false;
  }
  memcpy(point->data(), content + 1, kPublicKeySize);
  return true;
}

}  // namespace vyxel::provider
