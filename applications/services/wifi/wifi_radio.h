/// Lending the network processor to a test tool. The Wi-Fi service owns the network processor:
/// it boots it at start-up with its own configuration and drives it for the host. A tool that
/// must boot it with a configuration of its own (the Wi-Fi radio test and calibration tools)
/// borrows it first and gives it back when it is done:
///
/// - wifi_radio_lend: the service leaves its network (state Disconnected, published on record
///   "wifi" and reported to the host), answers a scan still running with an error, and shuts the
///   network processor down (sl_net_deinit). The borrower then boots it as it needs.
/// - While it is lent, the host's Scan, Connect and Disconnect requests are refused (status
///   Error, with a warning in the log); Init still answers. The first such request ends the loan
///   instead (the service takes the radio back and serves it) with WifiRadioLoanUntilHostAsks -
///   for a tool that leaves the radio in its mode between two commands, with no one to give it
///   back if its session goes away - and with any loan once the host has re-synced the link
///   since it was lent: a host that re-syncs and asks for Wi-Fi has lost the session the tool
///   ran in (it restarted, say), and nobody may be left to end that tool.
/// - wifi_radio_return: the service shuts the network processor down (sl_net_deinit) if the
///   borrower left it running, boots it again with its own configuration and registers its
///   callbacks again (the borrower's callbacks go with that); the link stays Disconnected until
///   the host connects. Borrowers leave the shut-down to it, so that it never meets a take-back.
///
/// One borrower at a time, named by a string that lives for ever (the tool's name). Lending and
/// returning wait until the "WifiSrv" thread has done the work (and until the service exists), so
/// they are for other threads (a command's thread): from "WifiSrv" they would wait for ever. Not
/// for interrupt context.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  /// The borrower keeps the radio until it calls wifi_radio_return.
  WifiRadioLoanUntilReturned = 0,
  /// As above, but a host request that needs the radio takes it back first.
  WifiRadioLoanUntilHostAsks = 1,
} WifiRadioLoan;

/// Lends the network processor to `borrower` (shut down, ready to be booted by it). Returns true
/// when `borrower` holds it now (also when it held it already; the loan kind is updated), false
/// when another borrower holds it with WifiRadioLoanUntilReturned. A radio another borrower holds
/// with WifiRadioLoanUntilHostAsks, or since before a re-sync of the host, passes to `borrower`,
/// shut down first.
/// Misuse (crash): null borrower.
bool wifi_radio_lend(const char* borrower, WifiRadioLoan loan);

/// Gives the network processor back to the Wi-Fi service. Returns the status of shutting down
/// what the borrower left running: SL_STATUS_OK, SL_STATUS_NOT_INITIALIZED when it had shut it
/// down itself, SL_STATUS_INVALID_STATE (and nothing done) when `borrower` does not hold it (any
/// more), or the failure. Misuse (crash): null borrower.
sl_status_t wifi_radio_return(const char* borrower);

/// Whether `borrower` holds the network processor now. Misuse (crash): null borrower.
bool wifi_radio_is_lent_to(const char* borrower);

/// The other user of the network processor (the BLE service) hears of the loans:
/// `before_lend` runs just before the Wi-Fi service gives the network processor up to a borrower
/// (it still runs as the services left it), `after_return` once the service has booted it again
/// for itself (for a tool that gave it back, or when the service took it back for the host).
/// Both run on "WifiSrv" with `context`: they must not wait for the Wi-Fi service. Set once, at
/// start-up (a second call replaces the first).
typedef void (*WifiRadioHook)(void* context);
void wifi_radio_set_hooks(WifiRadioHook before_lend, WifiRadioHook after_return, void* context);

#ifdef __cplusplus
}
#endif
