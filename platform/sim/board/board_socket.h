/// The board connector of the simulated board: DIR/board.sock, a Unix stream socket for any
/// number of clients at once, carrying newline-terminated ASCII lines.
///
/// To the board (each line acts on the board's hardware, in the order received):
///   sync low | sync release          the host side pulls the shared sync request line (ULP
///                                    pin 1, open-drain) low or lets it go (the host's pull-up
///                                    then holds it high unless the firmware pulls it)
///   cts hold | cts release           the host holds or releases USART0's CTS
///   button ok|back|start down|up [bounce]
///   switch off|busy|settings|status|apps [bounce]
///                                    a contact closes (pulls its pin low) or opens; the slide
///                                    switch opens its old position before closing the new one;
///                                    "bounce" makes the contact chatter a few times first
///   encoder <signed count>           turns the knob by that many detents (|count| <= 1000)
///   led                              asks for the LED's state: answered to this client alone
///                                    with a line as the reports below
/// A line it does not understand (unknown, malformed, binary, longer than 256 bytes) is answered
/// "error <reason>" to that client and changes nothing; an empty line is ignored.
///
/// From the board, to every client: "sync low" / "sync high" on every level change of the sync
/// line, whoever drives it; "led <r> <g> <b>" on every change of the status LED's three duty
/// cycles (0..255, the firmware's scale) and "led off" while the LED pins are not driven.
///
/// The board at start: every contact open, the switch at "off", the sync line released. Clients
/// may connect, send anything and vanish at any time; a client that does not read its lines is
/// dropped once 64 KiB wait for it. The firmware never sees a client, only the pins.
///
/// The connector runs on its own host thread. Start and stop are for the simulator's main and
/// for tests; they are not thread-safe with each other.
#pragma once

#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Sets the board up, creates `state_dir`/board.sock (replacing a stale socket file) and starts
/// serving it. Returns false, with a message on stderr, if the socket cannot be created or the
/// connector already runs.
bool sim_board_socket_start(const char* state_dir);

/// Closes every client and the socket, removes the socket file and ends the connector's thread.
/// The board's contacts keep their state. Does nothing if it does not run.
void sim_board_socket_stop(void);

/// Carries out one board line (as a client would send it) at once, on the caller's thread: for
/// the board's state before the reset ("button start down": Start held at power-on). Returns
/// false, with the reason on stderr, for a line the board does not understand. Call after
/// sim_board_socket_start.
bool sim_board_socket_apply(const char* line);

/// Other parts of the simulation (the radio world, say) add lines of their own: a line whose
/// first word is `word` goes to `handler` with its words (argv[0] is the word). The handler
/// returns NULL when it carried the line out, or the reason to answer as "error <reason>" (a
/// string that stays valid). Handlers run on the connector's thread, one line at a time.
/// Register before sim_board_socket_start (and, in vyxel-sim, before its options are read, so
/// that --help lists the lines).
typedef const char* (*sim_board_command_handler)(int argc, const char* const* argv, void* context);
/// `help` describes the lines for people and tests (vyxel-sim --help prints it): one or more
/// lines "<syntax>  <what it does>", and what comes back if anything does, without a final line
/// end. It must stay valid (a string literal).
void sim_board_socket_add_command_with_help(const char* word,
                                            const char* help,
                                            sim_board_command_handler handler,
                                            void* context);
/// The same without a description: --help names the word only. Prefer the form with help.
void sim_board_socket_add_command(const char* word,
                                  sim_board_command_handler handler,
                                  void* context);

/// Writes the description of every board line (the board's own, then each added one, in the
/// order added) and of the reports to `out`: the board part of vyxel-sim --help.
void sim_board_socket_print_help(FILE* out);

/// From a command handler only: answers `line` (without its line end; several lines separated by
/// '\n') to the client that sent the line being handled, after the handler returns. Elsewhere it
/// does nothing.
void sim_board_socket_answer(const char* line);

/// Sends `line` (without its line end) to every client, after the reports already waiting.
/// Callable from any thread.
void sim_board_socket_report(const char* line);

#ifdef __cplusplus
}
#endif
