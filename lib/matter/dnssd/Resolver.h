/// Finds another node by operational DNS-SD: a one-shot mDNS query for the instance
/// "<compressed fabric id>-<node id>._matter._tcp.local" (16 upper-case hex digits each), asking
/// for its SRV and TXT records (and, once the SRV named the host, the host's AAAA records). The
/// query goes to the group ff02::fb from UDP 5353 (the Advertiser's end point, which hands every
/// mDNS response it receives to the resolution under way), and is sent again after 1 and 2 s;
/// after 3 s without the port and an address, the resolution fails.
///
/// Answers are network input from anyone on the link: every name, record and record length is
/// bounds-checked (ParseResponse), a malformed message is logged and dropped whole, and records
/// for other names are ignored. What it finds only says where to try: CASE still checks that the
/// node there holds the fabric's certificate for the node id. On the Matter thread, with the stack
/// lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/core/DataModelTypes.h"
#include "matter/inet/IPAddress.h"
#include "matter/system/SystemLayer.h"

namespace chip {
namespace Dnssd {

/// What is known of a service instance so far (answers may come in more than one message).
struct ResolvedService {
  bool hasSrv = false;
  uint16_t port = 0;
  char host[256] = {};  // the SRV target, dotted, lower case
  bool hasTxt = false;
  bool hasAddress = false;
  Inet::IPAddress address;  // the first AAAA record of the host

  bool Complete() const { return hasSrv && hasAddress; }
};

/// Writes the operational instance name of a node ("<CFID>-<NODE>._matter._tcp.local").
void OperationalInstanceName(CompressedFabricId fabric, NodeId node, char (&out)[64]);

/// Reads an mDNS response for `instance` (dotted, any case) into `service`: the instance's SRV
/// (port, target host) and TXT, and the AAAA records of the target host. Returns
/// CHIP_ERROR_INVALID_MESSAGE_TYPE for a query, another error for a malformed message (then
/// `service` is left as it was).
CHIP_ERROR ParseResponse(const uint8_t* message,
                         size_t length,
                         const char* instance,
                         ResolvedService& service);

class Resolver {
 public:
  static constexpr uint32_t kQueryIntervalMs = 1000;
  static constexpr uint8_t kQueries = 3;  // the first and two retransmissions
  static constexpr uint32_t kTimeoutMs = kQueryIntervalMs * kQueries;

  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void OnNodeResolved(const ResolvedService& service) = 0;
    /// No port and address in time (CHIP_ERROR_TIMEOUT).
    virtual void OnNodeNotResolved(CHIP_ERROR error) = 0;
  };

  ~Resolver() { Cancel(); }

  /// Begins resolving the node; the callback hears the outcome once, never from inside this call.
  /// CHIP_ERROR_INCORRECT_STATE while another resolution runs or mDNS is not running (no query
  /// could be sent); any error: the callback will not be called.
  CHIP_ERROR ResolveOperational(CompressedFabricId fabric, NodeId node, Callback* callback);
  /// Abandons the resolution under way (the callback is not called).
  void Cancel();
  bool IsBusy() const { return mCallback != nullptr; }

  /// An mDNS response arrived (from the Advertiser's end point).
  void OnResponse(const uint8_t* message, size_t length);

 private:
  static void HandleTimer(System::Layer*, void* context);
  CHIP_ERROR SendQuery();
  void Finish(bool resolved, CHIP_ERROR error);

  Callback* mCallback = nullptr;
  char mInstance[64] = {};
  uint8_t mQueriesSent = 0;
  ResolvedService mService;
};

}  // namespace Dnssd
}  // namespace chip
