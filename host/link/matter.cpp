/*
 * Builds and parses the fixed-size frames exchanged on the matter channel of the link, queues
 * decoded frames for callers that wait on them, and generates a test set of commissioning and
 * attestation data. Each outgoing frame is a type byte followed by a zeroed body, and decode
 * checks the size and type and yields a Message or nullopt. MatterClient registers itself as the
 * channel handler when constructed, so incoming frames pass through on_frame into a bounded queue
 * guarded by one mutex, where wait and take_all consume them and a condition variable wakes
 * waiters. make_test_factory_data validates the options, derives a verifier from a random salt,
 * and builds a three-level certificate chain, a separate self-signed declaration signer and a
 * CMS-signed declaration. It flattens all of this into typed records, which crypto_write_line
 * renders as text commands.
 */
#include "vyxel/link/matter.h"

#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "matter/tlv/TLV.h"

namespace vyxel::link::matter {

namespace {

// Byte 0 of every frame holds the FrameType, and the body starts right after it.
constexpr size_t kBodyOffset = 1;
// In a pairing-code frame the QR field comes first and the manual code field follows it directly,
// so the manual code starts at 1 + kQrCodeSize.
constexpr size_t kManualCodeOffset = kBodyOffset + kQrCodeSize;

// Every outgoing frame has the same kFrameSize length and unused body bytes stay zero, so a frame
// with no body (reset, commission) is a type byte followed by padding.
std::vector<uint8_t> frame_of(FrameType type) {
  std::vector<uint8_t> frame(kFrameSize, 0);
  frame[0] = static_cast<uint8_t>(type);
  return frame;
}

// A NUL-terminated string inside [data, data + capacity); nullopt when it is not terminated.
std::optional<std::string> terminated(const uint8_t* data, size_t capacity) {
  // memchr stops at the first NUL, so any bytes after it inside the field are ignored, and a field
  // filled entirely with non-zero bytes is rejected.
  const void* end = std::memchr(data, 0, capacity);
  if (end == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(data), static_cast<const uint8_t*>(end) - data);
}

}  // namespace

// A value outside the listed cases falls out of the switch and gives "unknown".
std::string to_string(CommissioningStatus status) {
  switch (status) {
    case CommissioningStatus::kStarted:
      return "started";
    case CommissioningStatus::kComplete:
      return "complete";
    case CommissioningStatus::kFailed:
      return "failed";
  }
  return "unknown";
}

// A value outside the four listed modes prints as "previous", the same text kPrevious gets.
std::string to_string(StartupMode mode) {
  switch (mode) {
    case StartupMode::kOff:
      return "off";
    case StartupMode::kOn:
      return "on";
    case StartupMode::kToggle:
      return "toggle";
    case StartupMode::kPrevious:
      return "previous";
  }
  return "previous";
}

std::optional<StartupMode> parse_startup_mode(const std::string& name) {
  if (name == "off") {
    return StartupMode::kOff;
  }
  if (name == "on") {
    return StartupMode::kOn;
  }
  if (name == "toggle") {
    return StartupMode::kToggle;
  }
  // Three spellings all map to kPrevious, so a round trip through to_string always comes back as
  // "previous".
  if (name == "previous" || name == "keep" || name == "null") {
    return StartupMode::kPrevious;
  }
  return std::nullopt;
}

std::vector<uint8_t> encode_switch_state(bool on) {
  std::vector<uint8_t> frame = frame_of(FrameType::kSwitchState);
  frame[kBodyOffset] = on ? 1 : 0;
  return frame;
}

// The mode is taken as a raw byte and copied into the body as it is, so values need not be
// StartupMode enumerators.
std::vector<uint8_t> encode_startup_mode(uint8_t mode) {
  std::vector<uint8_t> frame = frame_of(FrameType::kSwitchStartupMode);
  frame[kBodyOffset] = mode;
  return frame;
}

std::vector<uint8_t> encode_reset() { return frame_of(FrameType::kReset); }
std::vector<uint8_t> encode_commission() { return frame_of(FrameType::kCommission); }

// Any payload that is not exactly kFrameSize bytes is rejected before the type byte is read, and
// the body reads below rely on that fixed size.
std::optional<Message> decode(std::span<const uint8_t> payload) {
  if (payload.size() != kFrameSize) {
    return std::nullopt;
  }
  Message message;
  const uint8_t* body = payload.data() + kBodyOffset;
  // An unknown type byte reaches the default branch and decodes to nullopt; so do types this side
  // only sends, such as kReset and kCommission.
  switch (static_cast<FrameType>(payload[0])) {
    case FrameType::kSwitchState:
      // The state byte must be exactly 0 or 1; for example, 2 makes the frame malformed.
      if (body[0] > 1) {
        return std::nullopt;
      }
      message.type = FrameType::kSwitchState;
      message.switch_on = body[0] == 1;
      return message;
    case FrameType::kPairingCodes: {
      std::optional<std::string> qr = terminated(body, kQrCodeSize);
      std::optional<std::string> manual =
          terminated(payload.data() + kManualCodeOffset, kManualCodeSize);
      // Both strings must end inside their own fields; if either runs to the end of its field, the
      // whole frame counts as malformed.
      if (!qr || !manual) {
        return std::nullopt;
      }
      message.type = FrameType::kPairingCodes;
      message.qr_code = *qr;
      message.manual_code = *manual;
      return message;
    }
    case FrameType::kCommissionStatus:
      // Any byte up to the numeric value of kFailed is accepted and cast straight to the enum.
      if (body[0] > static_cast<uint8_t>(CommissioningStatus::kFailed)) {
        return std::nullopt;
      }
      message.type = FrameType::kCommissionStatus;
      message.status = static_cast<CommissioningStatus>(body[0]);
      return message;
    case FrameType::kFabricCountUpdate:
      message.type = FrameType::kFabricCountUpdate;
      // Every byte value from 0 to 255 is accepted as a fabric count.
      message.fabric_count = body[0];
      return message;
    default:
      return std::nullopt;
  }
}

// An empty code prints as "(none)" so the text always has three space-separated fields; for
// example, QR "ABC" with an empty manual code gives "pairing-codes ABC (none)".
std::string describe(const Message& message) {
  switch (message.type) {
    case FrameType::kSwitchState:
      return std::string("switch ") + (message.switch_on ? "on" : "off");
    case FrameType::kPairingCodes:
      return "pairing-codes " +
             (message.qr_code.empty() ? std::string("(none)") : message.qr_code) + " " +
             (message.manual_code.empty() ? std::string("(none)") : message.manual_code);
    case FrameType::kCommissionStatus:
      return "commission-status " + to_string(message.status);
    case FrameType::kFabricCountUpdate:
      return "fabrics " + std::to_string(message.fabric_count);
    default:
      // Any type not listed above prints as its numeric type value.
      return "frame " + std::to_string(static_cast<int>(message.type));
  }
}

// ---- client
// --------------------------------------------------------------------------------------

MatterClient::MatterClient(Link& link) : link_(link) {
  // The handler captures this, which is why the destructor replaces it.
  link_.set_channel_handler(kChannelMatter, [this](const Frame& frame) { on_frame(frame); });
}

// Setting a null handler leaves the link with no callback into this object once it is destroyed.
MatterClient::~MatterClient() { link_.set_channel_handler(kChannelMatter, nullptr); }

// This takes the lock because on_frame copies handler_ under the same mutex.
void MatterClient::set_handler(std::function<void(const Message&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

// Decoding, queuing and notifying happen under the lock, and the user handler runs after the lock
// is released, so a handler may call wait, take_all or set_handler without deadlocking. A
// malformed frame only increments the counter, but it still notifies, so waiters wake and check
// their predicate again.
void MatterClient::on_frame(const Frame& frame) {
  std::optional<Message> message = decode(frame.data);
  std::function<void(const Message&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!message) {
      malformed_++;
      changed_.notify_all();
      return;
    }
    messages_.push_back(*message);
    // The queue holds at most 1024 messages; when a 1025th arrives the oldest is dropped, so
    // frames nobody consumes cannot grow memory without limit.
    if (messages_.size() > 1024) {
      messages_.pop_front();
    }
    // The handler is copied so that a concurrent set_handler cannot replace it while it runs
    // outside the lock.
    handler = handler_;
    changed_.notify_all();
  }
  if (handler) {
    handler(*message);
  }
}

// A send succeeds only when the link reports that every byte of the payload went out within the
// timeout; a partial send returns false.
bool MatterClient::send_raw(std::span<const uint8_t> payload, std::chrono::milliseconds timeout) {
  return link_.send(kChannelMatter, payload, timeout) == payload.size();
}

bool MatterClient::set_switch(bool on, std::chrono::milliseconds timeout) {
  return send_raw(encode_switch_state(on), timeout);
}

bool MatterClient::set_startup_mode(uint8_t mode, std::chrono::milliseconds timeout) {
  return send_raw(encode_startup_mode(mode), timeout);
}

bool MatterClient::reset(std::chrono::milliseconds timeout) {
  return send_raw(encode_reset(), timeout);
}

bool MatterClient::commission(std::chrono::milliseconds timeout) {
  return send_raw(encode_commission(), timeout);
}

// On each wake the predicate scans the whole queue, oldest first, and removes only the first
// match; messages that do not match stay for later waits or take_all. It returns nullopt if
// nothing matched before the timeout. match runs with mutex_ held, so it must not call back into
// the client.
std::optional<Message> MatterClient::wait(const std::function<bool(const Message&)>& match,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Message> found;
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (match(*it)) {
        found = *it;
        messages_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Message> MatterClient::wait(FrameType type, std::chrono::milliseconds timeout) {
  // Returns the oldest queued message of the given type.
  return wait([type](const Message& m) { return m.type == type; }, timeout);
}

// Empties the queue in arrival order in one locked step, so messages a waiter could have matched
// are consumed here as well.
std::vector<Message> MatterClient::take_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Message> all(messages_.begin(), messages_.end());
  messages_.clear();
  return all;
}

// Counts the frames decode rejected.
size_t MatterClient::malformed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return malformed_;
}

// ---- factory data
// --------------------------------------------------------------------------------

namespace {

// Key storage record types and ids of the Matter factory records.
constexpr uint32_t kTypeAttestation = 13;
// These record types group the setup, attestation and device-info records; the ids within each
// type are assigned in make_test_factory_data.
constexpr uint32_t kTypeSetup = 14;
constexpr uint32_t kTypeDeviceInfo = 15;
// This flag bit is set only on the attestation private key record.
constexpr uint32_t kFlagWrap = 1;
// The device type placed under context tag 3 of the certification declaration.
constexpr uint32_t kOnOffPlugInUnit = 0x010A;
// Object identifiers for the vendor and product id attributes that add_name puts in subject names.
constexpr char kVidOid[] = "1.3.6.1.4.1.37244.2.1";
constexpr char kPidOid[] = "1.3.6.1.4.1.37244.2.2";
// Salt length in bytes for the passcode derivation.
constexpr size_t kSaltLength = 32;

// Every OpenSSL failure in this section becomes a runtime_error that names the failed step.
void fail(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); }

// A deleter set, so that Owned<T> frees each OpenSSL type with its matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Creates an EC key on P-256; a null result from OpenSSL becomes an exception.
Owned<EVP_PKEY> new_p256_key() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    fail("key generation");
  }
  return key;
}

// Fetches the private scalar and left-pads it to exactly 32 bytes, so a key whose top byte is zero
// still yields 32 bytes; BN_bn2binpad returns -1 if the value needs more room.
std::vector<uint8_t> private_key_bytes(EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    fail("private key");
  }
  Owned<BIGNUM> bn(raw);
  std::vector<uint8_t> bytes(32);
  if (BN_bn2binpad(bn.get(), bytes.data(), 32) != 32) {
    fail("private key length");
  }
  return bytes;
}

// Four upper-case hex digits, zero-padded; for example, 0x0A1 gives "00A1".
std::string hex4(uint16_t value) {
  char text[5];
  std::snprintf(text, sizeof(text), "%04X", value);
  return text;
}

// Adds the CN, then the vendor and product id attributes as four-digit hex UTF8 strings when they
// are present; absent ids are skipped, so the root gets only a CN.
void add_name(X509_NAME* name,
              const std::string& common_name,
              std::optional<uint16_t> vid,
              std::optional<uint16_t> pid) {
  if (X509_NAME_add_entry_by_txt(name,
                                 "CN",
                                 MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1,
                                 -1,
                                 0) != 1) {
    fail("name");
  }
  for (const auto& [oid, value] : {std::pair{kVidOid, vid}, std::pair{kPidOid, pid}}) {
    if (!value) {
      continue;
    }
    // With no_name set to 1, the dotted string is read as a numeric OID, not looked up as a name.
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    const std::string text = hex4(*value);
    const int ok = X509_NAME_add_entry_by_OBJ(name,
                                              object,
                                              V_ASN1_UTF8STRING,
                                              reinterpret_cast<const unsigned char*>(text.c_str()),
                                              -1,
                                              -1,
                                              0);
    ASN1_OBJECT_free(object);
    if (ok != 1) {
      fail("name attribute");
    }
  }
}

// The context pairs the issuer with the subject certificate, and the key identifier extensions
// read from both.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    fail("extension");
  }
}

// Choices for one certificate: vid and pid go into the subject name, and the two strings use
// OpenSSL extension config syntax.
struct CertSpec {
  std::string common_name;
  std::optional<uint16_t> vid;
  std::optional<uint16_t> pid;
  const char* basic_constraints;
  const char* key_usage;
};

// A certificate for `key` as `spec` says, signed by `issuer_key` (self-signed when issuer is
// null).
Owned<X509> make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // Version value 2 encodes X.509 v3, which the extensions added below require.
  Owned<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) {
    fail("certificate");
  }
  // Eight random bytes with the top bit cleared give a positive serial of at most 63 bits.
  uint8_t serial[8];
  RAND_bytes(serial, sizeof(serial));
  serial[0] &= 0x7F;  // a positive integer
  Owned<BIGNUM> serial_bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get()));
  add_name(X509_get_subject_name(cert.get()), spec.common_name, spec.vid, spec.pid);
  if (issuer == nullptr) {
    // A self-signed certificate names itself as its issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  } else {
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  }
  // From the start of 2024 with no well-defined end (99991231235959Z).
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20240101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "99991231235959Z") != 1) {
    fail("validity");
  }
  // The public key must be set before the extensions, because the subject key identifier "hash" is
  // computed from it.
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer == nullptr ? cert.get() : issuer;
  add_extension(cert.get(), signer, NID_basic_constraints, spec.basic_constraints);
  add_extension(cert.get(), signer, NID_key_usage, spec.key_usage);
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // This comes after the subject key identifier so that a self-signed certificate can reference
  // its own identifier; for the others, the identifier is read from the issuer, which make_cert
  // gave one earlier. keyid:always fails if none is found.
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signed with issuer_key, which for a self-signed certificate is the subject's own key.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    fail("signing a certificate");
  }
  return cert;
}

// When i2d_X509 is given a null output pointer it allocates the buffer; the bytes are copied out
// and the buffer is freed with OPENSSL_free.
std::vector<uint8_t> der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert, &out);
  if (length <= 0) {
    fail("DER");
  }
  std::vector<uint8_t> der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// Turns any CHIP error from the TLV writer into an exception, so each write step below can be a
// single call.
void check(CHIP_ERROR err) {
  if (err != CHIP_NO_ERROR) {
    throw std::runtime_error("TLV encoding of the certification declaration failed");
  }
}

// The certification declaration's TLV content for the options' vendor and product.
std::vector<uint8_t> certification_elements(const FactoryOptions& options) {
  // A write that would overflow these 256 bytes returns an error that check turns into an
  // exception; the buffer is trimmed to the written length at the end.
  std::vector<uint8_t> buffer(256);
  chip::TLV::TLVWriter writer;
  writer.Init(buffer.data(), buffer.size());
  chip::TLV::TLVType outer;
  chip::TLV::TLVType array;
  const char certificate_id[] = "CSA00000VYX00001-24";  // 19 characters, as the format wants
  // An anonymous structure holding context tags 0 to 8 in ascending order; tag 2 is an array that
  // holds the single product id.
  check(writer.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer));
  check(writer.Put(chip::TLV::ContextTag(0), static_cast<uint8_t>(1)));  // format version
  check(writer.Put(chip::TLV::ContextTag(1), options.vendor_id));
  check(writer.StartContainer(chip::TLV::ContextTag(2), chip::TLV::kTLVType_Array, array));
  check(writer.Put(chip::TLV::AnonymousTag(), options.product_id));
  check(writer.EndContainer(array));
  check(writer.Put(chip::TLV::ContextTag(3), kOnOffPlugInUnit));
  check(writer.PutString(chip::TLV::ContextTag(4), certificate_id));
  check(writer.Put(chip::TLV::ContextTag(5), static_cast<uint8_t>(0)));   // security level
  check(writer.Put(chip::TLV::ContextTag(6), static_cast<uint16_t>(0)));  // security info
  check(writer.Put(chip::TLV::ContextTag(7), static_cast<uint16_t>(1)));  // version number
  check(writer.Put(chip::TLV::ContextTag(8), static_cast<uint8_t>(0)));   // development & test
  check(writer.EndContainer(outer));
  check(writer.Finalize());
  // Trims the buffer so the CMS signature covers only the encoded bytes.
  buffer.resize(writer.GetLengthWritten());
  return buffer;
}

// CMS SignedData (no signed attributes, no certificates, signer by key id) over `content`.
std::vector<uint8_t> cms_sign(const std::vector<uint8_t>& content, X509* signer, EVP_PKEY* key) {
  // The memory BIO reads the content directly from the vector, which must outlive the signing.
  Owned<BIO> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_BINARY keeps the bytes from being converted as text, NOATTR and NOSMIMECAP leave out
  // signed attributes, NOCERTS keeps the signer certificate out, and USE_KEYID names the signer by
  // its subject key identifier, which make_cert always adds.
  const unsigned int flags = CMS_BINARY | CMS_NOATTR | CMS_NOCERTS | CMS_USE_KEYID | CMS_NOSMIMECAP;
  Owned<CMS_ContentInfo> cms(CMS_sign(signer, key, nullptr, in.get(), flags));
  if (!cms) {
    fail("signing the certification declaration");
  }
  unsigned char* out = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &out);
  if (length <= 0) {
    fail("DER of the certification declaration");
  }
  std::vector<uint8_t> der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// Little-endian encoding; for example, le16(0x1234) is {0x34, 0x12}.
std::vector<uint8_t> le16(uint16_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v),
          static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// The string's bytes plus one zero byte, so "ab" becomes 3 bytes.
std::vector<uint8_t> text(const std::string& s) {
  std::vector<uint8_t> out(s.begin(), s.end());
  out.push_back(0);  // stored with its terminator
  return out;
}

// Does a linear scan over a fixed list of repeated-digit and sequential values.
bool trivial_passcode(uint32_t passcode) {
  static const uint32_t kRefused[] = {0,
                                      11111111,
                                      22222222,
                                      33333333,
                                      44444444,
                                      55555555,
                                      66666666,
                                      77777777,
                                      88888888,
                                      99999999,
                                      12345678,
                                      87654321};
  for (uint32_t refused : kRefused) {
    if (passcode == refused) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Checks run in order and throw invalid_argument at the first one that fails. 99999999 is excluded
// both by the upper bound and by the refused list; 12344321, for example, passes.
void check_factory_options(const FactoryOptions& options) {
  if (options.passcode < 1 || options.passcode > 99999998 || trivial_passcode(options.passcode)) {
    throw std::invalid_argument("the passcode must be 1 to 99999998 and not a trivial one");
  }
  // For example, 3840 passes and 4096 fails.
  if (options.discriminator > 0xFFF) {
    throw std::invalid_argument("the discriminator is 12 bits: 0 to 4095");
  }
  if (options.iterations < 1000 || options.iterations > 100000) {
    throw std::invalid_argument("the iteration count must be 1000 to 100000");
  }
  // The size is counted in bytes, not characters.
  if (options.serial.empty() || options.serial.size() > 32) {
    throw std::invalid_argument("the serial number is 1 to 32 bytes");
  }
}

// Produces 97 bytes. PBKDF2-HMAC-SHA256 over the passcode's four little-endian bytes gives 80
// bytes, which are split into two 40-byte halves w0 and w1, each reduced modulo the curve order.
// The output is w0 as 32 bytes followed by the point w1·G in uncompressed form, 65 bytes.
std::vector<uint8_t> spake2p_verifier(uint32_t passcode,
                                      std::span<const uint8_t> salt,
                                      uint32_t iterations) {
  const std::vector<uint8_t> pin = le32(passcode);
  uint8_t ws[80];
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pin.data()),
                        static_cast<int>(pin.size()),
                        salt.data(),
                        static_cast<int>(salt.size()),
                        static_cast<int>(iterations),
                        EVP_sha256(),
                        sizeof(ws),
                        ws) != 1) {
    fail("PBKDF2");
  }
  Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Owned<BN_CTX> ctx(BN_CTX_new());
  Owned<BIGNUM> w0(BN_bin2bn(ws, 40, nullptr));
  Owned<BIGNUM> w1(BN_bin2bn(ws + 40, 40, nullptr));
  // The derived bytes are wiped as soon as both halves have been copied into BIGNUMs.
  OPENSSL_cleanse(ws, sizeof(ws));
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  if (!group || !ctx || !w0 || !w1 || BN_nnmod(w0.get(), w0.get(), order, ctx.get()) != 1 ||
      BN_nnmod(w1.get(), w1.get(), order, ctx.get()) != 1) {
    fail("verifier arithmetic");
  }
  Owned<EC_POINT> L(EC_POINT_new(group.get()));
  // With only the generator scalar given, EC_POINT_mul computes L as w1 times the base point.
  if (!L || EC_POINT_mul(group.get(), L.get(), w1.get(), nullptr, nullptr, ctx.get()) != 1) {
    fail("verifier point");
  }
  // 97 = 32 bytes of w0 + 65 bytes of an uncompressed point (a prefix byte, then 32-byte x and y).
  std::vector<uint8_t> verifier(97);
  if (BN_bn2binpad(w0.get(), verifier.data(), 32) != 32 ||
      EC_POINT_point2oct(group.get(),
                         L.get(),
                         POINT_CONVERSION_UNCOMPRESSED,
                         verifier.data() + 32,
                         65,
                         ctx.get()) != 65) {
    fail("verifier encoding");
  }
  // The secret scalars are zeroed before the BIGNUMs are freed.
  BN_clear(w0.get());
  BN_clear(w1.get());
  return verifier;
}

// Each call generates new random salt, keys and certificate serials, so two calls with the same
// options give different data.
FactoryData make_test_factory_data(const FactoryOptions& options) {
  check_factory_options(options);
  FactoryData out;

  out.salt.resize(kSaltLength);
  if (RAND_bytes(out.salt.data(), static_cast<int>(out.salt.size())) != 1) {
    fail("random salt");
  }
  // The verifier depends on the salt, so the salt must be filled in first.
  out.verifier = spake2p_verifier(options.passcode, out.salt, options.iterations);

  // Four independent keys: root, intermediate, device and declaration signer.
  Owned<EVP_PKEY> paa_key = new_p256_key();
  Owned<EVP_PKEY> pai_key = new_p256_key();
  Owned<EVP_PKEY> dac_key = new_p256_key();
  Owned<EVP_PKEY> cd_key = new_p256_key();
  // The root is a self-signed CA allowed one CA below it, with no vendor or product id.
  Owned<X509> paa = make_cert({"VYXEL Test PAA",
                               std::nullopt,
                               std::nullopt,
                               "critical,CA:TRUE,pathlen:1",
                               "critical,keyCertSign,cRLSign"},
                              paa_key.get(),
                              nullptr,
                              paa_key.get());
  // The intermediate is signed by the root; pathlen 0 means it may sign only end certificates. It
  // carries the vendor id.
  Owned<X509> pai = make_cert({"VYXEL Test PAI",
                               options.vendor_id,
                               std::nullopt,
                               "critical,CA:TRUE,pathlen:0",
                               "critical,keyCertSign,cRLSign"},
                              pai_key.get(),
                              paa.get(),
                              paa_key.get());
  // The device certificate is signed by the intermediate and is not a CA. It carries the vendor
  // and product ids and has the serial in its CN.
  Owned<X509> dac = make_cert({"VYXEL Test DAC " + options.serial,
                               options.vendor_id,
                               options.product_id,
                               "critical,CA:FALSE",
                               "critical,digitalSignature"},
                              dac_key.get(),
                              pai.get(),
                              pai_key.get());
  // The declaration signer is self-signed and sits outside the root's chain; its key identifier is
  // what names the signer inside the CMS.
  Owned<X509> cd_signer = make_cert({"VYXEL Test CD Signing Key",
                                     std::nullopt,
                                     std::nullopt,
                                     "critical,CA:FALSE",
                                     "critical,digitalSignature"},
                                    cd_key.get(),
                                    nullptr,
                                    cd_key.get());
  out.paa = der_of(paa.get());
  out.pai = der_of(pai.get());
  out.dac = der_of(dac.get());
  out.cd_signer = der_of(cd_signer.get());
  out.certification_declaration =
      cms_sign(certification_elements(options), cd_signer.get(), cd_key.get());

  auto add =
      [&out](
          uint32_t type, uint32_t id, uint32_t flags, std::vector<uint8_t> data, const char* name) {
        out.records.push_back(FactoryRecord{type, id, flags, std::move(data), name});
      };
  // Records are appended in this order, and ids restart at 0 for each type; crypto_write_line does
  // not use the name.
  add(kTypeSetup, 0, 0, out.salt, "SPAKE2PSalt");
  add(kTypeSetup, 1, 0, out.verifier, "SPAKE2PVerifier");
  add(kTypeSetup, 2, 0, le32(options.iterations), "SPAKE2PIterCount");
  add(kTypeSetup, 3, 0, le16(options.discriminator), "SetupDiscriminator");
  add(kTypeSetup, 4, 0, le32(options.passcode), "SetupPasscode");
  // The attestation key is stored wrapped by the network processor.
  add(kTypeAttestation, 0, kFlagWrap, private_key_bytes(dac_key.get()), "PK");
  add(kTypeAttestation, 1, 0, out.dac, "DAC");
  add(kTypeAttestation, 2, 0, out.pai, "PAI");
  add(kTypeAttestation, 3, 0, out.certification_declaration, "CD");
  add(kTypeDeviceInfo, 0, 0, le16(options.vendor_id), "VendorId");
  add(kTypeDeviceInfo, 1, 0, le16(options.product_id), "ProductId");
  add(kTypeDeviceInfo, 2, 0, text(options.vendor_name), "VendorName");
  add(kTypeDeviceInfo, 3, 0, text(options.product_name), "ProductName");
  add(kTypeDeviceInfo, 4, 0, text(options.part_number), "PartNumber");
  add(kTypeDeviceInfo, 5, 0, text(options.product_url), "ProductUrl");
  add(kTypeDeviceInfo, 6, 0, text(options.product_label), "ProductLabel");
  add(kTypeDeviceInfo, 7, 0, text(options.serial), "SerialNumber");
  // The year is two little-endian bytes, followed by the month and day as one byte each; for
  // example, year 0x07E8 starts the record with 0xE8, 0x07.
  add(kTypeDeviceInfo,
      8,
      0,
      {static_cast<uint8_t>(options.year),
       static_cast<uint8_t>(options.year >> 8),
       options.month,
       options.day},
      "ManufacturingDate");
  add(kTypeDeviceInfo, 9, 0, le16(options.hardware_version), "HardwareVersion");
  add(kTypeDeviceInfo, 10, 0, text(options.hardware_version_string), "HardwareVersionString");
  return out;
}

// Produces one text command: the fixed prefix, then the type in decimal, the id and flags in
// upper-case hex, the data length in decimal, and the data as lower-case hex with two digits per
// byte. For example, type 14, id 3, flags 0 and data {0x00, 0x0F} give "crypto write 0 14 3 0 2
// 000f".
std::string crypto_write_line(const FactoryRecord& record) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(record.data.size() * 2);
  for (uint8_t byte : record.data) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  // 96 bytes holds the prefix plus all four numbers at their widest.
  char head[96];
  std::snprintf(head,
                sizeof(head),
                "crypto write 0 %u %X %X %zu ",
                record.type,
                record.id,
                record.flags,
                record.data.size());
  return head + hex;
}

}  // namespace vyxel::link::matter
