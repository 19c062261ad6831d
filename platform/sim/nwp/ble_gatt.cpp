// The network processor's GATT server: attribute database and ATT server.
#include "ble_gatt.h"

#include <ctype.h>
#include <stdio.h>

#include <algorithm>

#include "ble_link.h"

namespace sim_ble {

namespace {

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB, least significant octet first.
constexpr uint8_t kBaseUuid[16] = {
    0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The limit on an application attribute's initial value. It is also the room given to a
// non-declaration attribute declared with an empty value.
constexpr size_t kMaxDeclaredValue = 240;
// The max_length of the built-in device name attribute.
constexpr uint16_t kMaxNameLength = 248;
// The ATT error returned by add_attribute when the database already holds kMaxAttributes entries.
constexpr uint8_t kAttErrInsufficientResources = 0x11;

// The 128-bit form of a UUID, for comparisons: a 16-bit UUID and its base-UUID form are equal.
std::array<uint8_t, 16> full(const Uuid& uuid) {
  // A 16-bit UUID lands in octets 12–13 of the base form in its stored order. For example, le
  // {0x00, 0x2A} gives out[12]=0x00 and out[13]=0x2A. Any other UUID is copied as stored.
  std::array<uint8_t, 16> out{};
  if (uuid.is16()) {
    std::copy(kBaseUuid, kBaseUuid + 16, out.begin());
    out[12] = uuid.le[0];
    out[13] = uuid.le[1];
    return out;
  }
  std::copy(uuid.le.begin(), uuid.le.end(), out.begin());
  return out;
}

// Both service kinds start a group, and group_end and find_by_type_value rely on this.
bool is_service(const Attribute& a) {
  return a.type == Uuid::from16(kUuidPrimaryService) ||
         a.type == Uuid::from16(kUuidSecondaryService);
}

bool is_cccd(const Attribute& a) { return a.type == Uuid::from16(kUuidCccd); }

// Readability depends only on the properties byte, so a built-in attribute without kPropRead, such
// as the Service Changed value, refuses reads.
bool readable(const Attribute& a) { return (a.properties & kPropRead) != 0; }

// Only 2- or 16-octet UUIDs are accepted. Any other length gives nullopt, which the request
// handlers answer with Invalid PDU.
std::optional<Uuid> uuid_from(std::span<const uint8_t> bytes) {
  if (bytes.size() != 2 && bytes.size() != 16) {
    return std::nullopt;
  }
  return Uuid{std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

// Wraps an answer PDU in an outcome whose other fields keep their defaults, so the caller sees
// only a response to send.
AttOutcome respond(std::vector<uint8_t> pdu) {
  AttOutcome outcome;
  outcome.response = std::move(pdu);
  return outcome;
}

// Builds the failure outcome that carries an Error Response for `request`, naming `handle` and
// `code`.
AttOutcome fail(uint8_t request, uint16_t handle, uint8_t code) {
  return respond(AttServer::error(request, handle, code));
}

// Lists opcodes that are not requests: responses, notifications, indications and the confirmation.
// handle() silently drops any of them it does not treat itself, instead of answering Request Not
// Supported.
bool is_response_or_indication(uint8_t opcode) {
  switch (opcode) {
    case kAttErrorRsp:
    case kAttExchangeMtuRsp:
    case kAttFindInformationRsp:
    case kAttFindByTypeValueRsp:
    case kAttReadByTypeRsp:
    case kAttReadRsp:
    case kAttReadBlobRsp:
    case kAttReadMultipleRsp:
    case kAttReadByGroupTypeRsp:
    case kAttWriteRsp:
    case 0x17:  // prepare write response
    case kAttExecuteWriteRsp:
    case 0x21:  // read multiple variable response
    case 0x23:  // multiple handle value notification
    case kAttHandleValueNtf:
    case kAttHandleValueInd:
    case kAttHandleValueCfm:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Compares the 128-bit forms, so 0x2800 and its base-UUID spelling are equal, while two UUIDs
// differing in any octet are not.
bool uuid_equal(const Uuid& a, const Uuid& b) { return full(a) == full(b); }

// Codes without a named constant appear as literals. Any code not listed reads "unknown".
const char* att_error_name(uint8_t code) {
  switch (code) {
    case kAttErrInvalidHandle:
      return "invalid handle";
    case kAttErrReadNotPermitted:
      return "read not permitted";
    case kAttErrWriteNotPermitted:
      return "write not permitted";
    case kAttErrInvalidPdu:
      return "invalid PDU";
    case 0x05:
      return "insufficient authentication";
    case kAttErrRequestNotSupported:
      return "request not supported";
    case kAttErrInvalidOffset:
      return "invalid offset";
    case 0x08:
      return "insufficient authorization";
    case kAttErrAttributeNotFound:
      return "attribute not found";
    case 0x0B:
      return "attribute not long";
    case kAttErrInvalidAttributeValueLength:
      return "invalid attribute value length";
    case 0x0E:
      return "unlikely error";
    case 0x0F:
      return "insufficient encryption";
    case kAttErrUnsupportedGroupType:
      return "unsupported group type";
    case kAttErrInsufficientResources:
      return "insufficient resources";
    default:
      return "unknown";
  }
}

// A 16-bit UUID prints as four uppercase hex digits. A 16-octet UUID prints most significant octet
// first, with dashes before printed octets 4, 6, 8 and 10, giving the 8-4-4-4-12 shape. Any other
// length prints "?".
std::string Uuid::text() const {
  char buffer[40];
  if (is16()) {
    snprintf(buffer, sizeof(buffer), "%04X", value16());
    return buffer;
  }
  if (le.size() != 16) {
    return "?";
  }
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    snprintf(buffer, sizeof(buffer), "%02X", le[15 - i]);
    out += buffer;
  }
  return out;
}

// Accepts four hex digits or the 36-character dashed form, with dashes only at positions 8, 13, 18
// and 23. The text's digit pairs are stored in reverse, so "2A00" gives le {0x00, 0x2A}.
std::optional<Uuid> Uuid::parse(const std::string& text) {
  std::string digits;
  if (text.size() == 4) {
    digits = text;
  } else if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); i++) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) {
        return std::nullopt;
      }
      if (!dash_place) {
        digits += text[i];
      }
    }
  } else {
    return std::nullopt;
  }
  Uuid uuid;
  const size_t octets = digits.size() / 2;
  uuid.le.resize(octets);
  for (size_t i = 0; i < octets; i++) {
    unsigned value = 0;
    // sscanf's %2x alone would also accept pairs like " 5" or "+5". The two isxdigit checks make
    // both characters hex digits.
    if (sscanf(digits.substr(i * 2, 2).c_str(), "%2x", &value) != 1 ||
        !isxdigit(static_cast<unsigned char>(digits[i * 2])) ||
        !isxdigit(static_cast<unsigned char>(digits[i * 2 + 1]))) {
      return std::nullopt;
    }
    uuid.le[octets - 1 - i] = static_cast<uint8_t>(value);
  }
  return uuid;
}

// ---- Database ----

void GattDatabase::reset(const std::string& name) {
  // Rebuilds the built-in database: the GAP service at handles 1–5 and the GATT service at 6–9.
  // Each handle equals its position plus one, which find() relies on. Each characteristic
  // declaration value is properties, then the value's handle in little-endian order, then its UUID
  // in little-endian order; handle 2, for example, points at handle 3.
  attributes_.clear();
  auto add =
      [this](uint16_t type, std::vector<uint8_t> value, uint8_t properties, uint16_t max_length) {
        Attribute a;
        a.handle = static_cast<uint16_t>(attributes_.size() + 1);
        a.type = Uuid::from16(type);
        a.value = std::move(value);
        a.properties = properties;
        a.max_length = max_length;
        attributes_.push_back(std::move(a));
      };
  add(kUuidPrimaryService, {0x00, 0x18}, kPropRead, 2);
  add(kUuidCharacteristic, {kPropRead, 0x03, 0x00, 0x00, 0x2A}, kPropRead, 5);
  add(kUuidDeviceName, std::vector<uint8_t>(name.begin(), name.end()), kPropRead, kMaxNameLength);
  add(kUuidCharacteristic, {kPropRead, 0x05, 0x00, 0x01, 0x2A}, kPropRead, 5);
  add(kUuidAppearance, {0x00, 0x00}, kPropRead, 2);
  add(kUuidPrimaryService, {0x01, 0x18}, kPropRead, 2);
  add(kUuidCharacteristic, {kPropIndicate, 0x08, 0x00, 0x05, 0x2A}, kPropRead, 5);
  add(kUuidServiceChanged, {0x01, 0x00, 0xFF, 0xFF}, kPropIndicate, 4);
  add(kUuidCccd, {0x00, 0x00}, kPropRead | kPropWrite, 2);
  // No application service is open afterwards, and the next handle follows the built-in ones at
  // 10.
  open_service_ = nullptr;
  next_handle_ = static_cast<uint16_t>(attributes_.size() + 1);
}

// Returns 0 when the database is full, otherwise the new service's start handle. The new service
// becomes the only one add_attribute accepts attributes for, so the previous service is closed.
uint16_t GattDatabase::add_service(const Uuid& uuid, const void** handler) {
  if (attributes_.size() >= kMaxAttributes) {
    return 0;
  }
  const uint16_t start = next_handle_;
  Attribute a;
  a.handle = start;
  a.type = Uuid::from16(kUuidPrimaryService);
  a.value = uuid.le;
  // The declaration's value is the service UUID as given, 2 or 16 octets, and that length is also
  // its limit.
  a.max_length = static_cast<uint16_t>(uuid.le.size());
  a.properties = kPropRead;
  a.application = true;
  // The handle of the service is its start handle, never null.
  a.service = reinterpret_cast<const void*>(static_cast<uintptr_t>(start));
  attributes_.push_back(a);
  open_service_ = a.service;
  next_handle_ = static_cast<uint16_t>(start + 1);
  *handler = a.service;
  return start;
}

uint8_t GattDatabase::add_attribute(const void* service,
                                    uint16_t handle,
                                    const Uuid& type,
                                    uint8_t properties,
                                    std::span<const uint8_t> value,
                                    bool app_response) {
  // Attributes must arrive for the open service, one handle after another with no gaps. This keeps
  // every handle equal to its position plus one. The return values are ATT error codes, with 0
  // meaning success.
  if (service == nullptr || service != open_service_ || handle != next_handle_) {
    return kAttErrInvalidHandle;
  }
  if (attributes_.size() >= kMaxAttributes) {
    return kAttErrInsufficientResources;
  }
  if (value.size() > kMaxDeclaredValue) {
    return kAttErrInvalidAttributeValueLength;
  }
  Attribute a;
  a.handle = handle;
  a.type = type;
  a.value.assign(value.begin(), value.end());
  a.properties = properties;
  a.application = true;
  a.app_response = app_response;
  a.service = service;
  // Declarations and non-empty values keep exactly their initial length as the write limit: a
  // 4-octet initial value accepts writes of at most 4 octets. Only an empty non-declaration gets
  // 240.
  const bool declaration = type == Uuid::from16(kUuidCharacteristic) || is_service(a);
  a.max_length = declaration || !value.empty() ? static_cast<uint16_t>(value.size())
                                               : static_cast<uint16_t>(kMaxDeclaredValue);
  // A CCCD always starts as two zero octets, whatever value it was declared with.
  if (is_cccd(a)) {
    a.max_length = 2;
    a.value.assign(2, 0);
  }
  attributes_.push_back(std::move(a));
  next_handle_ = static_cast<uint16_t>(handle + 1);
  return 0;
}

// Indexes directly, which holds because handles are consecutive from 1. Handle 0 or any handle
// past the count gives null.
Attribute* GattDatabase::find(uint16_t handle) {
  if (handle == 0 || handle > attributes_.size()) {
    return nullptr;
  }
  return &attributes_[handle - 1];
}

// Zeroes every CCCD, built-in and application alike, keeping each one at two octets.
void GattDatabase::clear_cccds() {
  for (Attribute& a : attributes_) {
    if (is_cccd(a)) {
      a.value.assign(2, 0);
    }
  }
}

// The group runs to the attribute just before the next service declaration, or to the last
// attribute. For the built-in GAP service at index 0, the next service sits at index 5, so the
// result is handle 5. `index` must be valid.
uint16_t GattDatabase::group_end(size_t index) const {
  for (size_t i = index + 1; i < attributes_.size(); i++) {
    if (is_service(attributes_[i])) {
      return attributes_[i - 1].handle;
    }
  }
  return attributes_.back().handle;
}

// ---- ATT server ----

std::vector<uint8_t> AttServer::error(uint8_t request, uint16_t handle, uint8_t code) {
  // The layout is opcode, request opcode, handle (appended by put16), then code: five octets.
  std::vector<uint8_t> pdu = {kAttErrorRsp, request};
  put16(pdu, handle);
  pdu.push_back(code);
  return pdu;
}

// Returns an empty outcome for an empty PDU. A non-empty PDU is checked against `mtu` and then
// dispatched by opcode. Requests produce a response or an error. Peer responses, notifications,
// indications and confirmations come back as outcome fields for the caller.
AttOutcome AttServer::handle(std::span<const uint8_t> pdu, uint16_t mtu) {
  if (pdu.empty()) {
    return {};
  }
  const uint8_t opcode = pdu[0];
  const bool command = (opcode & kAttCommandFlag) != 0;
  if (pdu.size() > mtu) {
    // Longer than the connection allows: a request is refused, a command ignored.
    return command ? AttOutcome{} : fail(opcode, 0, kAttErrInvalidPdu);
  }
  switch (opcode) {
    case kAttExchangeMtuReq: {
      if (pdu.size() != 3) {
        return fail(opcode, 0, kAttErrInvalidPdu);
      }
      std::vector<uint8_t> response = {kAttExchangeMtuRsp};
      put16(response, kServerMtu);
      AttOutcome outcome = respond(std::move(response));
      // The response always advertises kServerMtu. The peer's value is reported but never below
      // the default MTU, so a client asking for less still gets the default.
      outcome.peer_mtu = std::max<uint16_t>(kAttDefaultMtu, le16(&pdu[1]));
      return outcome;
    }
    case kAttExchangeMtuRsp: {
      AttOutcome outcome;
      if (pdu.size() == 3) {
        // The peer's answer to an MTU exchange, raised to at least the default. A malformed one
        // leaves mtu_response unset.
        outcome.mtu_response = std::max<uint16_t>(kAttDefaultMtu, le16(&pdu[1]));
      }
      return outcome;
    }
    case kAttErrorRsp: {
      AttOutcome outcome;
      if (pdu.size() == 5) {
        // Records which of our requests the peer refused. Any other length is ignored.
        outcome.error_for_request = pdu[1];
      }
      return outcome;
    }
    case kAttFindInformationReq:
      return find_information(pdu, mtu);
    case kAttFindByTypeValueReq:
      return find_by_type_value(pdu, mtu);
    case kAttReadByTypeReq:
      return read_by_type(pdu, mtu);
    case kAttReadReq:
    case kAttReadBlobReq:
      return read(pdu, mtu);
    case kAttReadMultipleReq:
      return read_multiple(pdu, mtu);
    case kAttReadByGroupTypeReq:
      return read_by_group_type(pdu, mtu);
    case kAttWriteReq:
      return write(pdu, mtu, false);
    case kAttWriteCmd:
      return write(pdu, mtu, true);
    case kAttPrepareWriteReq:
      // Long writes are not offered: every writable value fits one write at the MTU we offer.
      return fail(opcode, pdu.size() >= 3 ? le16(&pdu[1]) : 0, kAttErrRequestNotSupported);
    case kAttHandleValueNtf:
    case kAttHandleValueInd: {
      AttOutcome outcome;
      if (pdu.size() < 3) {
        return outcome;
      }
      // A peer's notification or indication is reported like a write: kind 3 for a notification
      // and 4 for an indication, next to kinds 0 and 2 from write(). A PDU shorter than opcode
      // plus handle is dropped.
      outcome.write = true;
      outcome.write_kind = opcode == kAttHandleValueNtf ? 3 : 4;
      outcome.handle = le16(&pdu[1]);
      outcome.value.assign(pdu.begin() + 3, pdu.end());
      return outcome;
    }
    case kAttHandleValueCfm: {
      AttOutcome outcome;
      // Counts only a confirmation of exactly one octet.
      outcome.confirmation = pdu.size() == 1;
      return outcome;
    }
    default:
      break;
  }
  // Unknown commands and unexpected responses get no answer; any other unknown opcode gets Request
  // Not Supported.
  if (command || is_response_or_indication(opcode)) {
    return {};
  }
  return fail(opcode, 0, kAttErrRequestNotSupported);
}

// Format 1 entries carry 16-bit types (4 octets each) and format 2 entries carry 128-bit types (18
// octets each). One response holds a single format and ends at the first change or when the next
// entry would pass `mtu`. At MTU 23 that is five 16-bit entries (2 + 5·4 = 22) or one 128-bit
// entry.
AttOutcome AttServer::find_information(std::span<const uint8_t> pdu, uint16_t mtu) {
  if (pdu.size() != 5) {
    return fail(pdu[0], 0, kAttErrInvalidPdu);
  }
  const uint16_t start = le16(&pdu[1]);
  const uint16_t end = le16(&pdu[3]);
  if (start == 0 || start > end) {
    return fail(pdu[0], start, kAttErrInvalidHandle);
  }
  std::vector<uint8_t> response = {kAttFindInformationRsp, 0};
  for (const Attribute& a : db_.attributes_) {
    if (a.handle < start || a.handle > end) {
      continue;
    }
    const uint8_t format = a.type.is16() ? 1 : 2;
    if (response[1] == 0) {
      response[1] = format;
    } else if (response[1] != format) {
      break;
    }
    if (response.size() + 2 + a.type.le.size() > static_cast<size_t>(mtu)) {
      break;
    }
    put16(response, a.handle);
    response.insert(response.end(), a.type.le.begin(), a.type.le.end());
  }
  if (response[1] == 0) {
    return fail(pdu[0], start, kAttErrAttributeNotFound);
  }
  return respond(std::move(response));
}

// The type in this request is always 16 bits. Service declarations compare their value as a UUID,
// so the 2- and 16-octet forms match; other attributes compare byte for byte. Each hit adds its
// handle and group end (the handle itself for non-services), so MTU 23 allows five hits.
AttOutcome AttServer::find_by_type_value(std::span<const uint8_t> pdu, uint16_t mtu) {
  if (pdu.size() < 7) {
    return fail(pdu[0], 0, kAttErrInvalidPdu);
  }
  const uint16_t start = le16(&pdu[1]);
  const uint16_t end = le16(&pdu[3]);
  if (start == 0 || start > end) {
    return fail(pdu[0], start, kAttErrInvalidHandle);
  }
  const Uuid type = Uuid::from16(le16(&pdu[5]));
  const std::span<const uint8_t> value = pdu.subspan(7);
  std::vector<uint8_t> response = {kAttFindByTypeValueRsp};
  const std::vector<Attribute>& all = db_.attributes_;
  for (size_t i = 0; i < all.size(); i++) {
    const Attribute& a = all[i];
    if (a.handle < start || a.handle > end || !uuid_equal(a.type, type)) {
      continue;
    }
    bool match;
    if (is_service(a)) {
      std::optional<Uuid> wanted = uuid_from(value);
      match = wanted && uuid_equal(*wanted, Uuid{a.value});
    } else {
      match = std::equal(value.begin(), value.end(), a.value.begin(), a.value.end());
    }
    if (!match) {
      continue;
    }
    if (response.size() + 4 > static_cast<size_t>(mtu)) {
      break;
    }
    put16(response, a.handle);
    put16(response, is_service(a) ? db_.group_end(i) : a.handle);
  }
  if (response.size() == 1) {
    return fail(pdu[0], start, kAttErrAttributeNotFound);
  }
  return respond(std::move(response));
}

// Every entry in one response has the first entry's length, cut to mtu − 4 and to 253, so that the
// length octet's value of entry length plus 2 stays within 255. At MTU 23, a 30-octet name is sent
// as 19 octets in a 23-octet response. A non-readable match fails the request only when it comes
// first; otherwise the list stops there.
AttOutcome AttServer::read_by_type(std::span<const uint8_t> pdu, uint16_t mtu) {
  std::optional<Uuid> type = pdu.size() >= 5 ? uuid_from(pdu.subspan(5)) : std::nullopt;
  if (!type) {
    return fail(pdu[0], 0, kAttErrInvalidPdu);
  }
  const uint16_t start = le16(&pdu[1]);
  const uint16_t end = le16(&pdu[3]);
  if (start == 0 || start > end) {
    return fail(pdu[0], start, kAttErrInvalidHandle);
  }
  std::vector<uint8_t> response = {kAttReadByTypeRsp, 0};
  size_t length = 0;
  for (const Attribute& a : db_.attributes_) {
    if (a.handle < start || a.handle > end || !uuid_equal(a.type, *type)) {
      continue;
    }
    if (!readable(a)) {
      if (response.size() == 2) {
        return fail(pdu[0], a.handle, kAttErrReadNotPermitted);
      }
      break;
    }
    const size_t value_length =
        std::min({a.value.size(), static_cast<size_t>(mtu - 4), static_cast<size_t>(253)});
    if (response.size() == 2) {
      length = value_length;
      response[1] = static_cast<uint8_t>(length + 2);
    } else if (value_length != length || response.size() + 2 + length > static_cast<size_t>(mtu)) {
      break;
    }
    put16(response, a.handle);
    // Copies `length` octets, which the branch above has already made equal to this attribute's
    // value_length.
    response.insert(response.end(), a.value.begin(), a.value.begin() + length);
  }
  if (response.size() == 2) {
    return fail(pdu[0], start, kAttErrAttributeNotFound);
  }
  return respond(std::move(response));
}

// An offset equal to the value's length is valid and returns an empty value. At most mtu − 1
// octets are sent. For example, a 30-octet value at MTU 23 comes back as 22 octets, and a blob
// read at offset 22 returns the remaining 8.
AttOutcome AttServer::read(std::span<const uint8_t> pdu, uint16_t mtu) {
  const bool blob = pdu[0] == kAttReadBlobReq;
  if (pdu.size() != (blob ? 5u : 3u)) {
    return fail(pdu[0], 0, kAttErrInvalidPdu);
  }
  const uint16_t handle = le16(&pdu[1]);
  const Attribute* a = db_.find(handle);
  if (a == nullptr) {
    return fail(pdu[0], handle, kAttErrInvalidHandle);
  }
  if (!readable(*a)) {
    return fail(pdu[0], handle, kAttErrReadNotPermitted);
  }
  const size_t offset = blob ? le16(&pdu[3]) : 0;
  if (offset > a->value.size()) {
    return fail(pdu[0], handle, kAttErrInvalidOffset);
  }
  const size_t length = std::min(a->value.size() - offset, static_cast<size_t>(mtu - 1));
  std::vector<uint8_t> response = {blob ? kAttReadBlobRsp : kAttReadRsp};
  response.insert(response.end(), a->value.begin() + offset, a->value.begin() + offset + length);
  return respond(std::move(response));
}

// Needs at least two handles and no odd trailing octet. Any missing or unreadable handle fails the
// whole request, naming that handle. The concatenated values are cut to `mtu`.
AttOutcome AttServer::read_multiple(std::span<const uint8_t> pdu, uint16_t mtu) {
  if (pdu.size() < 5 || pdu.size() % 2 != 1) {
    return fail(pdu[0], 0, kAttErrInvalidPdu);
  }
  std::vector<uint8_t> response = {kAttReadMultipleRsp};
  for (size_t i = 1; i < pdu.size(); i += 2) {
    const uint16_t handle = le16(&pdu[i]);
    const Attribute* a = db_.find(handle);
    if (a == nullptr) {
      return fail(pdu[0], handle, kAttErrInvalidHandle);
    }
    if (!readable(*a)) {
      return fail(pdu[0], handle, kAttErrReadNotPermitted);
    }
    response.insert(response.end(), a->value.begin(), a->value.end());
  }
  response.resize(std::min(response.size(), static_cast<size_t>(mtu)));
  return respond(std::move(response));
}

// Only service types are groupable. Each entry carries its handle, its group end and its value,
// with one value length per response, cut to mtu − 6 and to 251 so that the length octet's value
// of value length plus 4 fits in 255. The built-in 2-octet service UUIDs give 6-octet entries,
// three to a 23-octet response.
AttOutcome AttServer::read_by_group_type(std::span<const uint8_t> pdu, uint16_t mtu) {
  std::optional<Uuid> type = pdu.size() >= 5 ? uuid_from(pdu.subspan(5)) : std::nullopt;
  if (!type) {
    return fail(pdu[0], 0, kAttErrInvalidPdu);
  }
  const uint16_t start = le16(&pdu[1]);
  const uint16_t end = le16(&pdu[3]);
  if (start == 0 || start > end) {
    return fail(pdu[0], start, kAttErrInvalidHandle);
  }
  if (!uuid_equal(*type, Uuid::from16(kUuidPrimaryService)) &&
      !uuid_equal(*type, Uuid::from16(kUuidSecondaryService))) {
    return fail(pdu[0], start, kAttErrUnsupportedGroupType);
  }
  std::vector<uint8_t> response = {kAttReadByGroupTypeRsp, 0};
  size_t length = 0;
  const std::vector<Attribute>& all = db_.attributes_;
  for (size_t i = 0; i < all.size(); i++) {
    const Attribute& a = all[i];
    if (a.handle < start || a.handle > end || !uuid_equal(a.type, *type)) {
      continue;
    }
    const size_t value_length =
        std::min({a.value.size(), static_cast<size_t>(mtu - 6), static_cast<size_t>(251)});
    if (response.size() == 2) {
      length = value_length;
      response[1] = static_cast<uint8_t>(length + 4);
    } else if (value_length != length || response.size() + 4 + length > static_cast<size_t>(mtu)) {
      break;
    }
    put16(response, a.handle);
    put16(response, db_.group_end(i));
    response.insert(response.end(), a.value.begin(), a.value.begin() + length);
  }
  if (response.size() == 2) {
    return fail(pdu[0], start, kAttErrAttributeNotFound);
  }
  return respond(std::move(response));
}

// A command needs write-without-response and a request needs write. The length is checked against
// max_length, and a CCCD accepts exactly two octets.
uint8_t AttServer::check_write(const Attribute& attribute, size_t length, bool command) const {
  const uint8_t needed = command ? kPropWriteNoResponse : kPropWrite;
  if ((attribute.properties & needed) == 0) {
    return kAttErrWriteNotPermitted;
  }
  if (length > attribute.max_length || (is_cccd(attribute) && length != 2)) {
    return kAttErrInvalidAttributeValueLength;
  }
  return 0;
}

// The value is stored before anything is reported. Built-in attributes are updated silently, while
// application attributes are reported with kind 0 for a command or 2 for a request. `mtu` is not
// used.
AttOutcome AttServer::write(std::span<const uint8_t> pdu, uint16_t mtu, bool command) {
  (void)mtu;
  if (pdu.size() < 3) {
    return command ? AttOutcome{} : fail(pdu[0], 0, kAttErrInvalidPdu);
  }
  const uint16_t handle = le16(&pdu[1]);
  Attribute* a = db_.find(handle);
  const uint8_t status = a == nullptr ? static_cast<uint8_t>(kAttErrInvalidHandle)
                                      : check_write(*a, pdu.size() - 3, command);
  if (status != 0) {
    // A value longer than the attribute holds is refused whole, never cut.
    return command ? AttOutcome{} : fail(pdu[0], handle, status);
  }
  // Replaces the whole value, so a shorter write also shortens the stored value.
  a->value.assign(pdu.begin() + 3, pdu.end());
  AttOutcome outcome;
  if (a->application) {
    outcome.write = true;
    outcome.write_kind = command ? 0 : 2;
    outcome.handle = handle;
    outcome.value = a->value;
  }
  if (command) {
    return outcome;
  }
  // For an application attribute declared with app_response, the Write Response is withheld and
  // left to the caller. A CCCD is always answered here.
  if (a->application && a->app_response && !is_cccd(*a)) {
    outcome.response_held = true;
    return outcome;
  }
  outcome.response = {kAttWriteRsp};
  return outcome;
}

}  // namespace sim_ble
