// The TLS crypto server: channel 7's sign and certificate requests.
#include "services/tls_crypto/tls_crypto_server.h"

#include <stdlib.h>
#include <string.h>

#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro/core/record.h"
#include "qoro_hal/qoro_hal_crypto.h"
#include "qoro_hal/qoro_hal_crypto_storage.h"

#define TAG "TlsCryptoServer"

namespace {

// Every frame and every response starts with this many bytes (12, by the header's static_assert),
// and a response's length is this plus the bytes written into data.
constexpr size_t kHeaderSize = sizeof(TlsCryptoMessageHeader);
// A stored private key must be exactly this size for signing to go ahead; any other size is logged
// as an error and the request fails.
constexpr size_t kP256KeySize = 32;
// A request that arrived malformed: answered as a failure, whatever it asked.
constexpr uint32_t kMalformedDataSize = 0xFFFFFFFFU;

// Blocks until intercom takes the message, and treats a short or failed send as fatal, so each
// caller can rely on its answer having gone out.
void send(TlsCryptoServer* server, const void* message, size_t size) {
  if (intercom_tx(server->intercom, IntercomChannelTlsCrypto, message, size, QoroWaitForever) !=
      size) {
    qoro_crash("Failed to send data");
  }
}

// Builds the only error form there is, a bare header with no data, so the host gets the same
// 12-byte answer whatever went wrong.
void send_error(TlsCryptoServer* server) {
  TlsCryptoErrorMessage error = {};
  error.header.type = TlsCryptoError;
  error.header.data_size = 0;
  error.header.key_slot = 0;
  send(server, &error, sizeof(error));
}

// Guards both handlers. A malformed frame arrives here with data_size set to 0xFFFFFFFF by
// check_frame, so it fails the first test, and a slot above 1 fails the second. In either case the
// handler answers with an error and does not read storage.
bool request_is_sound(const TlsCryptoMessageGeneric* message) {
  return message->header.data_size <= TLS_CRYPTO_DATA_SIZE &&
         message->header.key_slot <= TLS_CRYPTO_MAX_KEY_SLOT;
}

// Signs the request's data with the slot's key into `signature`; false on any failure.
bool sign(const TlsCryptoMessageGeneric* message, uint8_t* signature, size_t* signature_length) {
  QoroHalCryptoKey* key = qoro_hal_crypto_storage_alloc(QoroHalCryptoPartitionMain);
  bool ok = false;
  // Slot s is read from record id TLS_CRYPTO_KEY_ID_BASE + s, so slot 1 reads 0x11. A missing key
  // is logged only at debug level.
  const QoroHalCryptoStatus status = qoro_hal_crypto_storage_read(
      key, QoroHalCryptoKeyTypeEcdsaPriv256, TLS_CRYPTO_KEY_ID_BASE + message->header.key_slot);
  if (status != QoroHalCryptoStatusOk) {
    QORO_LOG_D(TAG, "No key for slot %u: status %d", message->header.key_slot, status);
  } else if (key->header.size != kP256KeySize) {
    QORO_LOG_E(TAG, "Key of slot %u has %u bytes", message->header.key_slot, key->header.size);
  } else {
    // The key tool stores generated keys wrapped: the accelerator unwraps those itself, and
    // uses keys written plain as they are.
    const QoroHalCryptoWrappingMode wrapping = (key->header.flags & QoroHalCryptoKeyFlagWrap) != 0
                                                   ? QoroHalCryptoWrappingModeOn
                                                   : QoroHalCryptoWrappingModeOff;
    QoroHalCryptoEcdsa* ecdsa = qoro_hal_crypto_ecdsa_sign_init(
        QoroHalCryptoEcdsaModeSha256, key->data, kP256KeySize, wrapping);
    // The 16-bit cast holds because request_is_sound capped data_size at 800. signature_length
    // goes in as the buffer's capacity of 80 and is then used as the signature's length.
    ok = qoro_hal_crypto_ecdsa_sign(ecdsa,
                                    message->data,
                                    static_cast<uint16_t>(message->header.data_size),
                                    signature,
                                    signature_length);
    qoro_hal_crypto_ecdsa_deinit(ecdsa);
  }
  // Reached on every path, so the key buffer allocated above is released whether the read, the
  // size check or the signing failed.
  qoro_hal_crypto_storage_free(key);
  return ok;
}

}  // namespace

// Builds the response in place over the request: the header is rewritten and the signature is
// copied over the request data. The request's data is therefore gone once this returns.
extern "C" void tls_crypto_server_sign(TlsCryptoServer* server, TlsCryptoMessageGeneric* message) {
  qoro_check(server != nullptr);
  qoro_check(message != nullptr);
  uint8_t* const signature = server->signature;
  size_t signature_length = sizeof(server->signature);
  if (!request_is_sound(message) || !sign(message, signature, &signature_length)) {
    QORO_LOG_E(TAG, "Sign error");
    send_error(server);
    return;
  }
  QORO_LOG_D(TAG, "Sign done");
  message->header.type = TlsCryptoSignResponse;
  message->header.data_size = static_cast<uint32_t>(signature_length);
  memcpy(message->data, signature, signature_length);
  // Sends only the header and the signature bytes. A 71-byte signature, for example, makes an
  // 83-byte frame, not the full 812-byte message.
  send(server, message, kHeaderSize + signature_length);
}

// Gives the same single answer as signing. cert stays null when the request is rejected before
// storage is touched, which is why the free at the end is guarded.
extern "C" void tls_crypto_server_get_cert(TlsCryptoServer* server,
                                           TlsCryptoMessageGeneric* message) {
  qoro_check(server != nullptr);
  qoro_check(message != nullptr);
  bool ok = false;
  QoroHalCryptoKey* cert = nullptr;
  if (request_is_sound(message)) {
    cert = qoro_hal_crypto_storage_alloc(QoroHalCryptoPartitionMain);
    const QoroHalCryptoStatus status =
        qoro_hal_crypto_storage_read(cert,
                                     QoroHalCryptoKeyTypeCrtDerEcdsa256,
                                     TLS_CRYPTO_KEY_ID_BASE + message->header.key_slot);
    if (status != QoroHalCryptoStatusOk) {
      QORO_LOG_D(TAG, "No certificate for slot %u: status %d", message->header.key_slot, status);
    } else if (cert->header.size > TLS_CRYPTO_DATA_SIZE) {
      // The key storage takes records up to 996 bytes; a response carries 800.
      QORO_LOG_E(TAG, "Certificate of %u bytes does not fit a response", cert->header.size);
    } else {
      ok = true;
    }
  }
  if (!ok) {
    QORO_LOG_E(TAG, "Get cert error");
    send_error(server);
  } else {
    message->header.type = TlsCryptoCertResponse;
    message->header.data_size = cert->header.size;
    // The size check above bounds this copy to at most 800 bytes, and the frame sent is 12 bytes
    // plus the certificate's size.
    memcpy(message->data, cert->data, cert->header.size);
    send(server, message, kHeaderSize + cert->header.size);
  }
  if (cert != nullptr) {
    qoro_hal_crypto_storage_free(cert);
  }
}

// The header is copied before the data length is checked, so a caller can still read type and
// key_slot from a malformed frame and answer it. The data is copied only when size is exactly 12 +
// data_size: a 20-byte frame declaring 8 is Ok, and one declaring 9 is Malformed.
extern "C" TlsCryptoFrameCheck tls_crypto_server_check_frame(const void* data,
                                                             size_t size,
                                                             TlsCryptoMessageGeneric* message) {
  qoro_check(data != nullptr);
  qoro_check(message != nullptr);
  if (size < kHeaderSize) {
    return TlsCryptoFrameTooShort;
  }
  memcpy(&message->header, data, kHeaderSize);
  const uint32_t declared = message->header.data_size;
  // The bound on declared is tested first, so the sum on the right is at most 812 when it is
  // evaluated and cannot wrap.
  if (declared > TLS_CRYPTO_DATA_SIZE || size != kHeaderSize + declared) {
    message->header.data_size = kMalformedDataSize;
    return TlsCryptoFrameMalformed;
  }
  memcpy(message->data, static_cast<const uint8_t*>(data) + kHeaderSize, declared);
  return TlsCryptoFrameOk;
}

extern "C" void tls_crypto_server_rx_callback(const void* data, size_t data_size, void* context) {
  qoro_check(data != nullptr);
  auto* server = static_cast<TlsCryptoServer*>(context);
  qoro_check(server != nullptr);
  auto* message = static_cast<TlsCryptoMessageGeneric*>(calloc(1, sizeof(TlsCryptoMessageGeneric)));
  // Read from the raw frame only for the log below, because check_frame overwrites a malformed
  // frame's data_size.
  const uint32_t declared =
      data_size >= kHeaderSize ? static_cast<const TlsCryptoMessageHeader*>(data)->data_size : 0;
  // Only a frame too short for a header is freed here without an answer. Ok and Malformed frames
  // both go on to the queue.
  switch (tls_crypto_server_check_frame(data, data_size, message)) {
    case TlsCryptoFrameTooShort:
      QORO_LOG_E(TAG, "Dropping a frame of %u bytes", static_cast<unsigned>(data_size));
      free(message);
      return;
    case TlsCryptoFrameMalformed:
      // Still queued: a sign or certificate request gets its error message, in order.
      QORO_LOG_E(TAG,
                 "Malformed request: %u bytes, data_size %lu",
                 static_cast<unsigned>(data_size),
                 (unsigned long)declared);
      break;
    case TlsCryptoFrameOk:
      break;
  }
  qoro_check(qoro_message_queue_put(server->command_queue, message, QoroWaitForever) ==
             QoroStatusOk);
  memset(message, 0, sizeof(*message));
  free(message);
}

// Takes the single queued request with zero wait. This callback runs on queue input, so a failed
// get is treated as fatal. Types other than sign and certificate requests are logged and get no
// answer.
extern "C" void tls_crypto_server_message_callback(QoroEventLoopObject* object, void* context) {
  auto* server = static_cast<TlsCryptoServer*>(context);
  qoro_check(server != nullptr);
  qoro_check(object == server->command_queue);
  auto* message = static_cast<TlsCryptoMessageGeneric*>(malloc(sizeof(TlsCryptoMessageGeneric)));
  qoro_check(qoro_message_queue_get(server->command_queue, message, 0) == QoroStatusOk);
  switch (message->header.type) {
    case TlsCryptoSignRequest:
      tls_crypto_server_sign(server, message);
      break;
    case TlsCryptoCertRequest:
      tls_crypto_server_get_cert(server, message);
      break;
    default:
      QORO_LOG_D(TAG, "Ignoring a message of type %lu", (unsigned long)message->header.type);
      break;
  }
  memset(message, 0, sizeof(*message));
  free(message);
}

// Order matters: the queue and its subscription must exist before the intercom callback is
// registered, because that callback puts into the queue as soon as a frame arrives.
extern "C" int32_t tls_crypto_server_init(void* arg) {
  (void)arg;
  auto* server = static_cast<TlsCryptoServer*>(calloc(1, sizeof(TlsCryptoServer)));
  server->event_loop = qoro_event_loop_alloc();
  // A queue of one slot, each slot a full 812-byte message.
  server->command_queue = qoro_message_queue_alloc(1, sizeof(TlsCryptoMessageGeneric));
  qoro_event_loop_subscribe_message_queue(server->event_loop,
                                          server->command_queue,
                                          QoroEventLoopEventIn,
                                          tls_crypto_server_message_callback,
                                          server);
  server->intercom = static_cast<Intercom*>(qoro_record_open(INTERCOM_RECORD));
  intercom_set_rx_callback(
      server->intercom, IntercomChannelTlsCrypto, tls_crypto_server_rx_callback, server);
  QORO_LOG_I(TAG, "Start");
  qoro_event_loop_run(server->event_loop);
  return 0;
}
