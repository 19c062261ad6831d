/// The TLS crypto server: signing and certificates for the host's TLS connections with device
/// keys that never leave the co-processor. The host asks over intercom channel 7 for a signature
/// made with the private key of a key slot (0 or 1), or for the slot's certificate; keys and
/// certificates are read from the key storage (Main partition: slot s is record id 0x10 + s, the
/// key of type EcdsaPriv256, the certificate of type CrtDerEcdsa256) for every request.
///
/// Protocol: every message starts with the 12-byte `TlsCryptoMessageHeader` (little-endian) and
/// carries `data_size` bytes after it. A sign request's data is the message to sign (the
/// co-processor hashes it with SHA-256 and signs the digest with ECDSA P-256); the response
/// carries the DER signature (at most 72 bytes). A certificate request carries no data; the
/// response carries the DER certificate (at most 800 bytes). Every sign and certificate request
/// gets exactly one answer, in order: its response, or the 12-byte error message (the host cannot
/// tell causes apart). Requests of any other type are dropped without an answer. A frame shorter
/// than a header is dropped; a frame whose length is not 12 + `data_size`, or whose `data_size`
/// exceeds 800, is logged and answered like a failed request when it names a sign or certificate
/// request.
///
/// Threads: the service thread "tls_crypto_server" (entry `tls_crypto_server_init`, service
/// table) does all the work; the intercom receive thread only queues requests into a queue of one,
/// so while a request is served the next one waits in the receive thread. Log tag
/// "TlsCryptoServer".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qoro/core/event_loop.h"
#include "qoro/core/message_queue.h"
#include "services/intercom/intercom.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_CRYPTO_DATA_SIZE 800U
#define TLS_CRYPTO_MAX_KEY_SLOT 1U
/// The key storage id of slot 0; slot s uses this + s.
#define TLS_CRYPTO_KEY_ID_BASE 0x10U

typedef enum : uint32_t {
  TlsCryptoSignRequest = 0,
  TlsCryptoSignResponse = 1,
  TlsCryptoCertRequest = 2,
  TlsCryptoCertResponse = 3,
  TlsCryptoError = 0xFFFFFFFFU,
} TlsCryptoCmd;

typedef struct __attribute__((packed)) {
  uint32_t type;         ///< TlsCryptoCmd
  uint32_t data_size;    ///< bytes after the header
  uint8_t key_slot;      ///< 0 or 1
  uint8_t alignment[3];  ///< no meaning: a response repeats the request's, an error has zeros
} TlsCryptoMessageHeader;

/// The form in which a request is queued and its response built in place.
typedef struct __attribute__((packed)) {
  TlsCryptoMessageHeader header;
  uint8_t data[TLS_CRYPTO_DATA_SIZE];
} TlsCryptoMessageGeneric;

/// The error message: type TlsCryptoError, data_size 0, key_slot 0.
typedef struct __attribute__((packed)) {
  TlsCryptoMessageHeader header;
} TlsCryptoErrorMessage;

#ifdef __cplusplus
static_assert(sizeof(TlsCryptoMessageHeader) == 12, "the header is 12 bytes");
static_assert(sizeof(TlsCryptoMessageGeneric) == 812, "a queued message is 812 bytes");
#endif

/// What a channel-7 frame is.
typedef enum : uint8_t {
  TlsCryptoFrameOk = 0,         ///< header and data_size bytes of data
  TlsCryptoFrameTooShort = 1,   ///< not even a header: dropped
  TlsCryptoFrameMalformed = 2,  ///< length not 12 + data_size, or data_size above 800
} TlsCryptoFrameCheck;

typedef struct {
  Intercom* intercom;
  QoroEventLoop* event_loop;
  QoroMessageQueue* command_queue;  ///< one TlsCryptoMessageGeneric
  /// A signature in the making: kept off the thread's 1024-byte stack, which the key storage's
  /// and the log's frames below the signing need.
  uint8_t signature[80];
} TlsCryptoServer;

/// Reads a channel-7 frame of `size` bytes into `message`: the header whenever there is one, the
/// data when the frame is well formed; a malformed frame's `data_size` is set to 0xFFFFFFFF, which
/// no request may have. Pure. Misuse (crash): null data or message.
TlsCryptoFrameCheck tls_crypto_server_check_frame(const void* data,
                                                  size_t size,
                                                  TlsCryptoMessageGeneric* message);
/// Service entry: sets the server up, registers channel 7, logs "Start" and runs the event loop
/// for ever. Returns 0 only if the loop ever stops.
int32_t tls_crypto_server_init(void* arg);
/// Channel 7's receive callback (intercom receive thread): queues the request, waiting for room.
/// Misuse: null data or context.
void tls_crypto_server_rx_callback(const void* data, size_t data_size, void* context);
/// The command queue's callback (server thread): takes one request and serves it.
void tls_crypto_server_message_callback(QoroEventLoopObject* object, void* context);
/// The request handlers: each sends exactly one answer on channel 7.
void tls_crypto_server_sign(TlsCryptoServer* server, TlsCryptoMessageGeneric* message);
void tls_crypto_server_get_cert(TlsCryptoServer* server, TlsCryptoMessageGeneric* message);

#ifdef __cplusplus
}
#endif
