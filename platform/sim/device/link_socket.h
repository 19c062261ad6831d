/// The host-link connector of the simulated board: DIR/link.sock, a Unix stream socket that
/// carries USART0's wire. The socket carries raw bytes both ways and nothing else: what the
/// client writes is sent to USART0's receiver at the UART's baud rate, what USART0 transmits is
/// written to the client.
///
/// One client at a time: a new client replaces the old one, which is closed (bytes a client wrote
/// before it went away still reach the wire, in order, as bytes already sent by a host would).
/// Back-pressure: the socket is not read while USART0's RTS holds the host back, so a client that
/// writes faster than the firmware reads loses nothing; a client that does not read makes USART0's
/// transmitter stop (as a held CTS would) once 64 KiB wait for it. Without a client, USART0's bytes
/// are dropped. A client may connect, write anything and go away at any moment: the firmware only
/// ever sees bytes on its wire.
///
/// The connector runs on its own host thread. Start and stop are for the simulator's main and
/// for tests; they are not thread-safe with each other.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Creates `state_dir`/link.sock (replacing a stale socket file), attaches it to USART0's wire
/// and starts serving it. Returns false, with a message on stderr, if the socket cannot be
/// created or the connector already runs.
bool sim_link_socket_start(const char* state_dir);

/// Detaches the connector from USART0, closes the client and the socket, removes the socket
/// file and ends the connector's thread. Does nothing if it does not run.
void sim_link_socket_stop(void);

/// What the connector did since it was started.
typedef struct {
  uint64_t clients;      ///< clients accepted
  uint64_t from_client;  ///< bytes read from clients and handed to the wire
  uint64_t to_client;    ///< bytes written to clients
  uint64_t dropped;      ///< USART0 bytes dropped (no client, or a client that went away)
  bool connected;        ///< a client is connected and has not been seen to go away
} SimLinkSocketStats;
SimLinkSocketStats sim_link_socket_get_stats(void);

#ifdef __cplusplus
}
#endif
