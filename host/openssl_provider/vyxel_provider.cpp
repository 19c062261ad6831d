// The VYXEL OpenSSL provider: a key slot of the co-processor as an OpenSSL private key. Its
// signatures are made by the co-processor over the host link (channel 7): the private key never
// leaves it.
//
// What it offers:
//   - a store for URIs "vyxel:slot=N" (N 0 or 1): the slot's private key (a reference to the
//     device key) and its certificate, as the co-processor hands it out;
//   - a key manager "EC" for those keys: P-256, the public key taken from the slot's certificate;
//   - the signature "ECDSA" with SHA-256 over a message (EVP_DigestSign): the message goes to the
//     co-processor, which hashes and signs it (at most 800 bytes: a TLS 1.3 CertificateVerify
//     signs 130);
//   - a decoder of PEM files "-----BEGIN VYXEL KEY-----" holding "slot=N", for programs that load
//     keys from PEM files only (curl, for instance).
//
// Where the co-processor is: the provider's parameters in the OpenSSL configuration,
//   sim_dir = DIR                    a simulated co-processor (vyxel-sim --state DIR)
//   serial = DEVICE, sync_line = CHIP:OFFSET[, baud = N]   a real one
//   timeout = SECONDS                (each request; default 10)
// or, when the configuration names none, the environment: VYXEL_SIM_DIR, VYXEL_SERIAL,
// VYXEL_SYNC_LINE, VYXEL_BAUD. The link is opened at the first use and kept for the process.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/params.h>
#include <openssl/store.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provider_parse.h"
#include "vyxel/link/link.h"
#include "vyxel/link/serial_transport.h"
#include "vyxel/link/sim_transport.h"
#include "vyxel/link/tls_crypto.h"

namespace {

using vyxel::link::tls_crypto::Outcome;
using vyxel::link::tls_crypto::Result;
using vyxel::link::tls_crypto::TlsCryptoClient;
using vyxel::provider::certificate_public_key;
using vyxel::provider::parse_uri;
using vyxel::provider::pem_key_slot;

// Reported as OSSL_PROV_PARAM_NAME by provider_get_params.
constexpr const char* kProviderName = "VYXEL co-processor keys";
// The group every key of this provider reports and exports; keymgmt_import also accepts "P-256"
// and "secp256r1" for it.
constexpr const char* kGroupName = "prime256v1";
using vyxel::provider::kPublicKeySize;
constexpr int kKeyBits = 256;
constexpr int kSecurityBits = 128;
// The size returned when OpenSSL asks for the signature length with a null buffer; a device
// signature longer than the caller's buffer fails the sign.
constexpr int kMaxSignature = 72;

// Reasons of the errors this provider raises.
enum Reason {
  // Starts at 1 because the {0, nullptr} entry ends kReasonStrings; raise passes these codes to
  // the core, which finds their text through provider_get_reason_strings.
  kReasonNoDevice = 1,
  kReasonRefused,
  kReasonBadUri,
  kReasonNoCertificate,
  kReasonUnsupported,
  kReasonTooLong,
};

const OSSL_ITEM kReasonStrings[] = {
    {kReasonNoDevice, const_cast<char*>("no co-processor reachable")},
    {kReasonRefused, const_cast<char*>("the co-processor refused the request")},
    {kReasonBadUri, const_cast<char*>("not a vyxel:slot=N URI")},
    {kReasonNoCertificate, const_cast<char*>("the slot's certificate holds no P-256 key")},
    {kReasonUnsupported, const_cast<char*>("not supported by the co-processor's keys")},
    {kReasonTooLong, const_cast<char*>("the co-processor signs at most 800 bytes")},
    {0, nullptr},
};

// ---- The provider and its link ----

struct Provider {
  // Passed back with each core error call.
  const OSSL_CORE_HANDLE* handle = nullptr;
  // Core functions picked from the dispatch table in OSSL_provider_init; each stays null when the
  // core offers none, and raise checks only new_error.
  OSSL_FUNC_core_new_error_fn* new_error = nullptr;
  OSSL_FUNC_core_set_error_debug_fn* set_error_debug = nullptr;
  OSSL_FUNC_core_vset_error_fn* vset_error = nullptr;
  // The decoder's only way to read its input: when null, decoder_decode sees empty text and
  // succeeds without an object.
  OSSL_FUNC_BIO_read_ex_fn* bio_read_ex = nullptr;
  // Chosen over serial and sync_line whenever it is non-empty.
  std::string sim_dir;
  std::string serial;
  std::string sync_line;
  unsigned baud = 11250000;
  // Used for the simulator connect, the re-sync and each certificate or signature request.
  std::chrono::milliseconds timeout{10000};

  // Held for each whole device request, so signatures and certificate fetches from all threads and
  // contexts run one at a time.
  std::mutex mutex;  // the link and the client
  std::unique_ptr<vyxel::link::Link> link;
  // Declared after link, so it is destroyed first and unregisters its channel handler while the
  // link still exists.
  std::unique_ptr<TlsCryptoClient> client;
};

void raise(Provider* provider, int reason, const char* format, ...) {
  // Errors are dropped when there is no provider or the core gave no new_error; the format is
  // printf-style, filled from the variadic arguments through vset_error.
  if (provider == nullptr || provider->new_error == nullptr) {
    return;
  }
  provider->new_error(provider->handle);
  provider->set_error_debug(provider->handle, __FILE__, __LINE__, "vyxel");
  va_list args;
  va_start(args, format);
  provider->vset_error(provider->handle, static_cast<uint32_t>(reason), format, args);
  va_end(args);
}

// The client of an in-sync link, opened at the first use. Call with the provider's mutex held.
TlsCryptoClient* client_locked(Provider* p) {
  // Opened once and kept: later callers reuse it, and a failed attempt caches nothing, so the next
  // call tries again.
  if (p->client) {
    return p->client.get();
  }
  // Exceptions from connecting, such as a socket path too long or no simulator within the timeout,
  // become kReasonNoDevice errors instead of escaping into OpenSSL.
  try {
    std::unique_ptr<vyxel::link::Transport> transport;
    if (!p->sim_dir.empty()) {
      transport = vyxel::link::SimTransport::connect(p->sim_dir, p->timeout);
    } else if (!p->serial.empty() && !p->sync_line.empty()) {
      transport = std::make_unique<vyxel::link::SerialTransport>(
          p->serial, p->baud, std::make_unique<vyxel::link::GpioSyncLine>(p->sync_line));
    } else {
      raise(p, kReasonNoDevice, "configure sim_dir, or serial and sync_line");
      return nullptr;
    }
    auto link = std::make_unique<vyxel::link::Link>(std::move(transport));
    link->start();
    // A co-processor that synced with an earlier host is asked for a re-sync.
    if (!link->wait_in_sync(std::chrono::milliseconds(300)) && !link->resync(p->timeout)) {
      raise(p, kReasonNoDevice, "no sync with the co-processor");
      // The local link is destroyed on this return, so nothing half-open stays around.
      return nullptr;
    }
    // Stored only after sync, so a non-null client always sits on a link that has been in sync.
    p->link = std::move(link);
    p->client = std::make_unique<TlsCryptoClient>(*p->link);
  } catch (const std::exception& error) {
    raise(p, kReasonNoDevice, "%s", error.what());
    return nullptr;
  }
  return p->client.get();
}

std::optional<std::vector<uint8_t>> fetch_certificate(Provider* p, int slot) {
  // The lock covers opening the link and the whole request.
  std::lock_guard<std::mutex> lock(p->mutex);
  TlsCryptoClient* client = client_locked(p);
  if (client == nullptr) {
    return std::nullopt;
  }
  const Result result = client->certificate(static_cast<uint8_t>(slot), p->timeout);
  // A refusal and no answer both raise kReasonRefused, told apart by the outcome text.
  if (result.outcome != Outcome::kOk) {
    raise(p,
          kReasonRefused,
          "certificate of slot %d: %s",
          slot,
          vyxel::link::tls_crypto::to_string(result.outcome).c_str());
    return std::nullopt;
  }
  return result.data;
}

std::optional<std::vector<uint8_t>> device_sign(Provider* p,
                                                int slot,
                                                const std::vector<uint8_t>& message) {
  // Checked before taking the lock, so a message over kMaxData fails without opening the link or
  // waiting behind other requests.
  if (message.size() > vyxel::link::tls_crypto::kMaxData) {
    raise(p, kReasonTooLong, "a message of %zu bytes", message.size());
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(p->mutex);
  TlsCryptoClient* client = client_locked(p);
  if (client == nullptr) {
    return std::nullopt;
  }
  // The slot is narrowed to a byte; callers pass only 0 or 1, from parse_uri or pem_key_slot.
  const Result result = client->sign(static_cast<uint8_t>(slot), message, p->timeout);
  if (result.outcome != Outcome::kOk) {
    raise(p,
          kReasonRefused,
          "signature with slot %d: %s",
          slot,
          vyxel::link::tls_crypto::to_string(result.outcome).c_str());
    return std::nullopt;
  }
  // The co-processor's signature bytes, handed to OpenSSL unchanged.
  return result.data;
}

// ---- Keys ----

struct Key {
  // Used for error reports and device requests made with this key.
  Provider* provider = nullptr;
  int slot = -1;  // -1: a public key only (imported)
  bool has_public = false;
  // Uncompressed P-256 point starting with 0x04; meaningful only when has_public is set.
  std::array<uint8_t, 65> public_key{};
};

// A device key of `slot`, its public key taken from the slot's certificate.
Key* load_device_key(Provider* p, int slot) {
  // The caller owns the returned Key. Each load is a certificate round trip to the co-processor,
  // and a certificate without a P-256 key is an error rather than a key without a public part.
  std::optional<std::vector<uint8_t>> certificate = fetch_certificate(p, slot);
  if (!certificate) {
    return nullptr;
  }
  auto* key = new Key;
  key->provider = p;
  key->slot = slot;
  if (!certificate_public_key(*certificate, &key->public_key)) {
    raise(p, kReasonNoCertificate, "slot %d", slot);
    delete key;
    return nullptr;
  }
  key->has_public = true;
  return key;
}

// An empty key (slot -1, no public point) for keymgmt_import to fill; it can never sign, since
// digest_sign_init refuses slot -1.
void* keymgmt_new(void* provctx) {
  auto* key = new Key;
  key->provider = static_cast<Provider*>(provctx);
  return key;
}

void keymgmt_free(void* keydata) { delete static_cast<Key*>(keydata); }

// A key object that a store or a decoder of this provider referred to: a copy of it.
void* keymgmt_load(const void* reference, size_t reference_size) {
  // The reference is the bytes of a Key pointer, as store_load and decoder_decode build it; any
  // other size is refused.
  if (reference == nullptr || reference_size != sizeof(Key*)) {
    return nullptr;
  }
  Key* referred = nullptr;
  memcpy(&referred, reference, sizeof(referred));
  // A copy, so the key OpenSSL keeps does not depend on the object that store_close or
  // decoder_decode deletes.
  return referred == nullptr ? nullptr : new Key(*referred);
}

int keymgmt_has(const void* keydata, int selection) {
  const auto* key = static_cast<const Key*>(keydata);
  if (key == nullptr) {
    return 0;
  }
  // Private key means a device slot and public key means a known point; a selection asking for
  // neither, such as domain parameters only, is met by any key.
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->slot < 0) {
    return 0;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_public) {
    return 0;
  }
  return 1;
}

int keymgmt_match(const void* a, const void* b, int selection) {
  const auto* x = static_cast<const Key*>(a);
  const auto* y = static_cast<const Key*>(b);
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) {
    return 1;  // same group: every key here is P-256
  }
  // Only the points are compared: a device key and an imported public key with the same point
  // match.
  return x->has_public && y->has_public && x->public_key == y->public_key;
}

int keymgmt_import(void* keydata, int selection, const OSSL_PARAM params[]) {
  auto* key = static_cast<Key*>(keydata);
  // A plain private key has no place here.
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 &&
      OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY) != nullptr) {
    return 0;
  }
  // A private-key selection without a PRIV_KEY parameter is not refused and imports only what
  // follows.
  const OSSL_PARAM* group = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  const char* name = nullptr;
  // A missing group is accepted; a present one must be one of the three names of P-256.
  if (group != nullptr && (!OSSL_PARAM_get_utf8_string_ptr(group, &name) ||
                           (strcmp(name, kGroupName) != 0 && strcmp(name, "P-256") != 0 &&
                            strcmp(name, "secp256r1") != 0))) {
    return 0;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
    const OSSL_PARAM* pub = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
    const void* bytes = nullptr;
    size_t length = 0;
    // The point must be 65 bytes and begin with 0x04; a 33-byte compressed point is refused.
    if (pub == nullptr || !OSSL_PARAM_get_octet_string_ptr(pub, &bytes, &length) ||
        length != kPublicKeySize || static_cast<const uint8_t*>(bytes)[0] != 0x04) {
      return 0;
    }
    memcpy(key->public_key.data(), bytes, kPublicKeySize);
    key->has_public = true;
  }
  return 1;
}

// Serves as both the import and the export types: the group name and the public key.
const OSSL_PARAM kKeyTypes[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* keymgmt_io_types(int selection) {
  (void)selection;
  return kKeyTypes;
}

// The public key and the group; the private key cannot be exported, so OpenSSL signs with this
// provider's signature.
int keymgmt_export(void* keydata, int selection, OSSL_CALLBACK* callback, void* cbarg) {
  auto* key = static_cast<Key*>(keydata);
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
    return 0;
  }
  // Room for the group, the public key and the end marker.
  OSSL_PARAM params[3];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(
      OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroupName), 0);
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
    // Asking for a public key this Key lacks fails the export rather than sending only the group.
    if (!key->has_public) {
      return 0;
    }
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_PKEY_PARAM_PUB_KEY, key->public_key.data(), kPublicKeySize);
  }
  params[n] = OSSL_PARAM_construct_end();
  // The parameters point into the Key and the constant group name, and the array is local, so they
  // are valid only during this call.
  return callback(params, cbarg);
}

int keymgmt_get_params(void* keydata, OSSL_PARAM params[]) {
  auto* key = static_cast<Key*>(keydata);
  OSSL_PARAM* p;
  // Fixed values for every key: each requested parameter is filled, and any that cannot be set
  // fails the whole call.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, kKeyBits)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, kSecurityBits)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, kMaxSignature)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, kGroupName)) {
    return 0;
  }
  // The co-processor hashes with SHA-256 and nothing else.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "SHA256")) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MANDATORY_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "SHA256")) {
    return 0;
  }
  // Both names get the same 65 bytes; asking for them on a key without a public point fails the
  // call.
  for (const char* name : {OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY}) {
    if ((p = OSSL_PARAM_locate(params, name)) != nullptr &&
        (!key->has_public ||
         !OSSL_PARAM_set_octet_string(p, key->public_key.data(), kPublicKeySize))) {
      return 0;
    }
  }
  return 1;
}

const OSSL_PARAM kGettableKeyParams[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_MANDATORY_DIGEST, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* keymgmt_gettable_params(void* provctx) {
  (void)provctx;
  return kGettableKeyParams;
}

const char* keymgmt_query_operation_name(int operation_id) {
  // Keys of this manager sign only with this provider's "ECDSA".
  return operation_id == OSSL_OP_SIGNATURE ? "ECDSA" : nullptr;
}

const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<void (*)(void)>(keymgmt_new)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<void (*)(void)>(keymgmt_free)},
    {OSSL_FUNC_KEYMGMT_LOAD, reinterpret_cast<void (*)(void)>(keymgmt_load)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<void (*)(void)>(keymgmt_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, reinterpret_cast<void (*)(void)>(keymgmt_match)},
    {OSSL_FUNC_KEYMGMT_IMPORT, reinterpret_cast<void (*)(void)>(keymgmt_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, reinterpret_cast<void (*)(void)>(keymgmt_io_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, reinterpret_cast<void (*)(void)>(keymgmt_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, reinterpret_cast<void (*)(void)>(keymgmt_io_types)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<void (*)(void)>(keymgmt_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<void (*)(void)>(keymgmt_gettable_params)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME,
     reinterpret_cast<void (*)(void)>(keymgmt_query_operation_name)},
    {0, nullptr},
};

// ---- Signatures ----

struct SignatureContext {
  Provider* provider = nullptr;
  // The Key belongs to whoever passed it to digest_sign_init and must outlive the context.
  Key* key = nullptr;  // not owned
  // The whole message, not a digest: the co-processor hashes it itself, so updates only collect
  // bytes.
  std::vector<uint8_t> message;
};

bool is_sha256(const char* name) {
  // A null or empty name stands for the default, which is SHA-256 here; the listed spellings of
  // SHA-256 are accepted and anything else is refused.
  return name == nullptr || name[0] == '\0' || strcmp(name, "SHA256") == 0 ||
         strcmp(name, "SHA2-256") == 0 || strcmp(name, "SHA-256") == 0 ||
         strcmp(name, "sha256") == 0;
}

void* signature_newctx(void* provctx, const char* propq) {
  (void)propq;
  auto* ctx = new SignatureContext;
  ctx->provider = static_cast<Provider*>(provctx);
  return ctx;
}

void signature_freectx(void* ctx) { delete static_cast<SignatureContext*>(ctx); }

void* signature_dupctx(void* ctx) {
  // Copies the buffered message; both contexts then point at the same unowned Key.
  return new SignatureContext(*static_cast<SignatureContext*>(ctx));
}

int signature_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<SignatureContext*>(vctx);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST);
  const char* name = nullptr;
  // Only the digest is checked; a call without one, or with other parameters only, passes.
  if (p != nullptr && (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || !is_sha256(name))) {
    raise(ctx->provider, kReasonUnsupported, "digest %s", name != nullptr ? name : "?");
    return 0;
  }
  return 1;
}

int signature_digest_sign_init(void* vctx,
                               const char* mdname,
                               void* provkey,
                               const OSSL_PARAM params[]) {
  auto* ctx = static_cast<SignatureContext*>(vctx);
  auto* key = static_cast<Key*>(provkey);
  if (key == nullptr || key->slot < 0) {
    raise(ctx->provider, kReasonUnsupported, "a key without a device slot cannot sign");
    return 0;
  }
  if (!is_sha256(mdname)) {
    raise(ctx->provider, kReasonUnsupported, "digest %s", mdname);
    return 0;
  }
  ctx->key = key;
  // Cleared so a context reused for a new signature does not carry over the previous message.
  ctx->message.clear();
  // Runs after the key is stored, so a refused digest here still leaves the key in the context.
  return signature_set_ctx_params(ctx, params);
}

int signature_digest_sign_update(void* vctx, const unsigned char* data, size_t datalen) {
  auto* ctx = static_cast<SignatureContext*>(vctx);
  // No size limit here: a message past kMaxData bytes is refused only at signing time, by
  // device_sign.
  ctx->message.insert(ctx->message.end(), data, data + datalen);
  return 1;
}

int sign_message(SignatureContext* ctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  // A null buffer is the size query: it returns kMaxSignature without contacting the co-processor.
  if (sig == nullptr) {
    *siglen = kMaxSignature;
    return 1;
  }
  std::optional<std::vector<uint8_t>> signature =
      device_sign(ctx->provider, ctx->key->slot, ctx->message);
  // The message stays buffered after signing, so a second final signs the same bytes again.
  if (!signature || signature->size() > sigsize) {
    return 0;
  }
  memcpy(sig, signature->data(), signature->size());
  *siglen = signature->size();
  return 1;
}

int signature_digest_sign_final(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  return sign_message(static_cast<SignatureContext*>(vctx), sig, siglen, sigsize);
}

int signature_digest_sign(void* vctx,
                          unsigned char* sig,
                          size_t* siglen,
                          size_t sigsize,
                          const unsigned char* tbs,
                          size_t tbslen) {
  auto* ctx = static_cast<SignatureContext*>(vctx);
  // The size query leaves the buffer alone; a real call replaces anything collected by update with
  // tbs.
  if (sig != nullptr) {
    ctx->message.assign(tbs, tbs + tbslen);
  }
  return sign_message(ctx, sig, siglen, sigsize);
}

// ecdsa-with-SHA256: SEQUENCE { OID 1.2.840.10045.4.3.2 }.
const uint8_t kAlgorithmId[] = {
    0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};

// The same values for any context: the algorithm identifier above and SHA256.
int signature_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  (void)vctx;
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID)) != nullptr &&
      !OSSL_PARAM_set_octet_string(p, kAlgorithmId, sizeof(kAlgorithmId))) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "SHA256")) {
    return 0;
  }
  return 1;
}

const OSSL_PARAM kGettableSignatureParams[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};
// Only the digest can be set, and only to SHA-256.
const OSSL_PARAM kSettableSignatureParams[] = {
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* signature_gettable_ctx_params(void* ctx, void* provctx) {
  (void)ctx;
  (void)provctx;
  return kGettableSignatureParams;
}

const OSSL_PARAM* signature_settable_ctx_params(void* ctx, void* provctx) {
  (void)ctx;
  (void)provctx;
  return kSettableSignatureParams;
}

const OSSL_DISPATCH kSignatureFunctions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, reinterpret_cast<void (*)(void)>(signature_newctx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, reinterpret_cast<void (*)(void)>(signature_freectx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, reinterpret_cast<void (*)(void)>(signature_dupctx)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT,
     reinterpret_cast<void (*)(void)>(signature_digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE,
     reinterpret_cast<void (*)(void)>(signature_digest_sign_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL,
     reinterpret_cast<void (*)(void)>(signature_digest_sign_final)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, reinterpret_cast<void (*)(void)>(signature_digest_sign)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS,
     reinterpret_cast<void (*)(void)>(signature_get_ctx_params)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS,
     reinterpret_cast<void (*)(void)>(signature_gettable_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS,
     reinterpret_cast<void (*)(void)>(signature_set_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS,
     reinterpret_cast<void (*)(void)>(signature_settable_ctx_params)},
    {0, nullptr},
};

// ---- Store: vyxel:slot=N ----

struct StoreContext {
  Provider* provider = nullptr;
  // Slot 0 or 1, from parse_uri in store_open.
  int slot = 0;
  int expect = 0;  // OSSL_STORE_INFO_* wanted, 0 for anything
  // Advanced before each step's work, so a failed step is never tried again on the next load.
  int stage = 0;   // 0: the key next, 1: the certificate next, 2: done
  // Owned until store_close; OpenSSL receives copies through keymgmt_load.
  Key* key = nullptr;
  // Kept so the data handed to object_cb stays valid until the next load or close.
  std::vector<uint8_t> certificate;
};

// Only the URI is checked here; the co-processor is first contacted at the first load.
void* store_open(void* provctx, const char* uri) {
  auto* p = static_cast<Provider*>(provctx);
  const int slot = parse_uri(uri);
  if (slot < 0) {
    raise(p, kReasonBadUri, "%s", uri != nullptr ? uri : "");
    return nullptr;
  }
  auto* ctx = new StoreContext;
  ctx->provider = p;
  ctx->slot = slot;
  return ctx;
}

int store_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<StoreContext*>(vctx);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT);
  // A non-integer expect parameter fails the call.
  if (p != nullptr && !OSSL_PARAM_get_int(p, &ctx->expect)) {
    return 0;
  }
  return 1;
}

const OSSL_PARAM kSettableStoreParams[] = {
    OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* store_settable_ctx_params(void* provctx) {
  (void)provctx;
  return kSettableStoreParams;
}

// 0 means no expectation, so both the key and the certificate are offered.
bool wanted(const StoreContext* ctx, int kind) { return ctx->expect == 0 || ctx->expect == kind; }

int store_load(void* vctx,
               OSSL_CALLBACK* object_cb,
               void* object_cbarg,
               OSSL_PASSPHRASE_CALLBACK* pw_cb,
               void* pw_cbarg) {
  (void)pw_cb;
  (void)pw_cbarg;
  auto* ctx = static_cast<StoreContext*>(vctx);
  // Each call hands over at most one object. With expect set to a certificate, the first call
  // skips the key and falls through to the certificate in the same call.
  if (ctx->stage == 0) {
    ctx->stage = 1;
    if (wanted(ctx, OSSL_STORE_INFO_PKEY)) {
      // Loading the key fetches the certificate for its public point, so loading the key and then
      // the certificate asks the co-processor twice.
      ctx->key = load_device_key(ctx->provider, ctx->slot);
      if (ctx->key == nullptr) {
        // A failed key ends the store: eof turns true and no certificate is tried.
        ctx->stage = 2;
        return 0;
      }
      int type = OSSL_OBJECT_PKEY;
      // object_cb receives the pointer's bytes; keymgmt_load turns them back into a copy of the
      // Key.
      Key* reference = ctx->key;
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type),
          OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char*>("EC"), 0),
          OSSL_PARAM_construct_octet_string(
              OSSL_OBJECT_PARAM_REFERENCE, &reference, sizeof(reference)),
          OSSL_PARAM_construct_end(),
      };
      return object_cb(params, object_cbarg);
    }
  }
  if (ctx->stage == 1) {
    ctx->stage = 2;
    if (wanted(ctx, OSSL_STORE_INFO_CERT)) {
      std::optional<std::vector<uint8_t>> certificate = fetch_certificate(ctx->provider, ctx->slot);
      if (!certificate) {
        return 0;
      }
      ctx->certificate = std::move(*certificate);
      int type = OSSL_OBJECT_CERT;
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type),
          OSSL_PARAM_construct_octet_string(
              OSSL_OBJECT_PARAM_DATA, ctx->certificate.data(), ctx->certificate.size()),
          OSSL_PARAM_construct_end(),
      };
      return object_cb(params, object_cbarg);
    }
  }
  // Reached when the current stage's object is not wanted, e.g. when expect names some other kind:
  // success without an object, and eof follows.
  return 1;
}

int store_eof(void* vctx) { return static_cast<StoreContext*>(vctx)->stage >= 2; }

// Deletes the key still owned by the context; a store that never loaded one holds null, which
// delete ignores.
int store_close(void* vctx) {
  auto* ctx = static_cast<StoreContext*>(vctx);
  delete ctx->key;
  delete ctx;
  return 1;
}

const OSSL_DISPATCH kStoreFunctions[] = {
    {OSSL_FUNC_STORE_OPEN, reinterpret_cast<void (*)(void)>(store_open)},
    {OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS,
     reinterpret_cast<void (*)(void)>(store_settable_ctx_params)},
    {OSSL_FUNC_STORE_SET_CTX_PARAMS, reinterpret_cast<void (*)(void)>(store_set_ctx_params)},
    {OSSL_FUNC_STORE_LOAD, reinterpret_cast<void (*)(void)>(store_load)},
    {OSSL_FUNC_STORE_EOF, reinterpret_cast<void (*)(void)>(store_eof)},
    {OSSL_FUNC_STORE_CLOSE, reinterpret_cast<void (*)(void)>(store_close)},
    {0, nullptr},
};

// ---- Decoder: "-----BEGIN VYXEL KEY-----" files ----

struct DecoderContext {
  Provider* provider = nullptr;
};

void* decoder_newctx(void* provctx) {
  auto* ctx = new DecoderContext;
  ctx->provider = static_cast<Provider*>(provctx);
  return ctx;
}

void decoder_freectx(void* ctx) { delete static_cast<DecoderContext*>(ctx); }

int decoder_does_selection(void* provctx, int selection) {
  (void)provctx;
  // Selection 0 means anything; otherwise the selection must include the private key.
  return selection == 0 || (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0;
}

// Reads the PEM text; a VYXEL KEY block gives the slot's key, anything else is left to other
// decoders (the decode "succeeds" without an object).
int decoder_decode(void* vctx,
                   OSSL_CORE_BIO* in,
                   int selection,
                   OSSL_CALLBACK* data_cb,
                   void* data_cbarg,
                   OSSL_PASSPHRASE_CALLBACK* pw_cb,
                   void* pw_cbarg) {
  (void)selection;
  (void)pw_cb;
  (void)pw_cbarg;
  auto* ctx = static_cast<DecoderContext*>(vctx);
  Provider* p = ctx->provider;
  std::string text;
  char buffer[512];
  size_t n = 0;
  // The limit is checked before each read, so up to 4096 + 511 bytes are read; a failed or empty
  // read ends the input.
  while (text.size() < 4096 && p->bio_read_ex != nullptr &&
         p->bio_read_ex(in, buffer, sizeof(buffer), &n) && n > 0) {
    text.append(buffer, n);
  }
  const int slot = pem_key_slot(text);
  if (slot == vyxel::provider::kNotAVyxelKey) {
    return 1;
  }
  if (slot < 0) {
    // A VYXEL KEY block naming no valid slot is an error, not something passed on to other
    // decoders.
    raise(p, kReasonBadUri, "a VYXEL KEY block names no slot 0 or 1");
    return 0;
  }
  Key* key = load_device_key(p, slot);
  if (key == nullptr) {
    return 0;
  }
  int type = OSSL_OBJECT_PKEY;
  // The reference is the Key pointer's bytes, read back by keymgmt_load.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type),
      OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char*>("EC"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &key, sizeof(key)),
      OSSL_PARAM_construct_end(),
  };
  const int result = data_cb(params, data_cbarg);
  // Deleted once the callback returns; the key OpenSSL built is keymgmt_load's copy.
  delete key;
  return result;
}

const OSSL_DISPATCH kDecoderFunctions[] = {
    {OSSL_FUNC_DECODER_NEWCTX, reinterpret_cast<void (*)(void)>(decoder_newctx)},
    {OSSL_FUNC_DECODER_FREECTX, reinterpret_cast<void (*)(void)>(decoder_freectx)},
    {OSSL_FUNC_DECODER_DOES_SELECTION, reinterpret_cast<void (*)(void)>(decoder_does_selection)},
    {OSSL_FUNC_DECODER_DECODE, reinterpret_cast<void (*)(void)>(decoder_decode)},
    {0, nullptr},
};

// ---- The provider ----

const OSSL_ALGORITHM kKeymgmt[] = {
    {"EC:id-ecPublicKey", "provider=vyxel", kKeymgmtFunctions, "P-256 keys of the co-processor"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kSignatures[] = {
    {"ECDSA", "provider=vyxel", kSignatureFunctions, "ECDSA made by the co-processor"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kStores[] = {
    {"vyxel", "provider=vyxel", kStoreFunctions, "key slots of the co-processor"},
    {nullptr, nullptr, nullptr, nullptr},
};
// input=pem limits this decoder to PEM input; files without a VYXEL KEY block pass through it
// untouched.
const OSSL_ALGORITHM kDecoders[] = {
    {"EC", "provider=vyxel,input=pem", kDecoderFunctions, "VYXEL KEY references"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* provider_query(void* provctx, int operation_id, int* no_cache) {
  (void)provctx;
  *no_cache = 0;
  // The tables are static, so OpenSSL may cache them (no_cache is 0).
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmt;
    case OSSL_OP_SIGNATURE:
      return kSignatures;
    case OSSL_OP_STORE:
      return kStores;
    case OSSL_OP_DECODER:
      return kDecoders;
    default:
      return nullptr;
  }
}

const OSSL_ITEM* provider_get_reason_strings(void* provctx) {
  (void)provctx;
  return kReasonStrings;
}

const OSSL_PARAM kGettableProviderParams[] = {
    OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
    OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* provider_gettable_params(void* provctx) {
  (void)provctx;
  return kGettableProviderParams;
}

int provider_get_params(void* provctx, OSSL_PARAM params[]) {
  (void)provctx;
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME)) != nullptr &&
      !OSSL_PARAM_set_utf8_ptr(p, kProviderName)) {
    return 0;
  }
  // The status is reported as 1 even before any device has been reached.
  if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) != nullptr &&
      !OSSL_PARAM_set_int(p, 1)) {
    return 0;
  }
  return 1;
}

// Deleting the Provider destroys the client, then the link, in reverse member order.
void provider_teardown(void* provctx) { delete static_cast<Provider*>(provctx); }

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(provider_teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(provider_query)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS,
     reinterpret_cast<void (*)(void)>(provider_get_reason_strings)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS,
     reinterpret_cast<void (*)(void)>(provider_gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)(void)>(provider_get_params)},
    {0, nullptr},
};

// A configuration parameter, else the environment variable, else empty.
std::string setting(OSSL_FUNC_core_get_params_fn* get_params,
                    const OSSL_CORE_HANDLE* handle,
                    const char* name,
                    const char* environment) {
  // An empty configuration value counts as absent. The value pointer comes from the core, so the
  // returned string is a copy.
  char* value = nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_ptr(name, &value, 0),
                         OSSL_PARAM_construct_end()};
  if (get_params != nullptr && get_params(handle, params) && value != nullptr && *value != '\0') {
    return value;
  }
  const char* from_environment = getenv(environment);
  return from_environment != nullptr ? from_environment : "";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(
    const OSSL_CORE_HANDLE* handle,
    const OSSL_DISPATCH* in,
    const OSSL_DISPATCH** out,
    void** provctx) {
  auto* p = new Provider;
  p->handle = handle;
  OSSL_FUNC_core_get_params_fn* get_params = nullptr;
  // Reads the core's functions up to the entry with id 0; a null table leaves every core function
  // unset.
  for (; in != nullptr && in->function_id != 0; in++) {
    switch (in->function_id) {
      case OSSL_FUNC_CORE_GET_PARAMS:
        get_params = OSSL_FUNC_core_get_params(in);
        break;
      case OSSL_FUNC_CORE_NEW_ERROR:
        p->new_error = OSSL_FUNC_core_new_error(in);
        break;
      case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
        p->set_error_debug = OSSL_FUNC_core_set_error_debug(in);
        break;
      case OSSL_FUNC_CORE_VSET_ERROR:
        p->vset_error = OSSL_FUNC_core_vset_error(in);
        break;
      case OSSL_FUNC_BIO_READ_EX:
        p->bio_read_ex = OSSL_FUNC_BIO_read_ex(in);
        break;
      default:
        break;
    }
  }
  p->sim_dir = setting(get_params, handle, "sim_dir", "VYXEL_SIM_DIR");
  p->serial = setting(get_params, handle, "serial", "VYXEL_SERIAL");
  p->sync_line = setting(get_params, handle, "sync_line", "VYXEL_SYNC_LINE");
  const std::string baud = setting(get_params, handle, "baud", "VYXEL_BAUD");
  if (!baud.empty()) {
    // Parsed as decimal; an empty setting keeps the default.
    p->baud = static_cast<unsigned>(strtoul(baud.c_str(), nullptr, 10));
  }
  const std::string timeout = setting(get_params, handle, "timeout", "VYXEL_TIMEOUT");
  // Seconds, fractions allowed: "2.5" gives 2500 ms; zero, negative or non-numeric text keeps the
  // 10 s default.
  if (!timeout.empty() && atof(timeout.c_str()) > 0) {
    p->timeout = std::chrono::milliseconds(static_cast<long long>(atof(timeout.c_str()) * 1000));
  }
  *out = kProviderFunctions;
  *provctx = p;
  // No device is contacted here; the link opens at the first key load or signature.
  return 1;
}
