/// DNS-SD over a minimal mDNS responder (the SDK's minimal mDNS advertiser): answers queries on
/// UDP 5353 (the IPv6 group ff02::fb) for this node's services, and announces them when they
/// change.
///
/// - Commissionable service, while the commissioning window is open: instance "<16 hex>" of
///   "_matterc._udp" with the subtypes _L<discriminator>, _S<top 4 bits>, _V<vendor> and _CM;
///   TXT D, VP, CM, SII, SAI, SAT.
/// - Operational service, one per fabric (the one being commissioned included, so that the
///   commissioner finds the node for CASE before CommissioningComplete): instance
///   "<compressed fabric id>-<node id>" of "_matter._tcp" with the subtype _I<compressed fabric
///   id>; TXT SII, SAI, SAT.
/// - Host "<MAC as 12 hex>.local" with the interface's IPv6 addresses (AAAA).
///
/// Queries are network input: names are decoded with bounded compression pointers, and anything
/// malformed is dropped. Answers go to the group (and to the sender when it asked from another
/// port than 5353). Responses it hears go to the resolution under way (Resolver), and the
/// resolver's queries go out from here, from port 5353. On the Matter thread, with the stack lock
/// held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/inet/UDPEndPoint.h"

namespace chip {

class Server;

namespace Dnssd {

class Resolver;

constexpr uint16_t kMdnsPort = 5353;

/// A DNS name read from a message (dotted, lower case), or an error for a malformed one.
/// `offset` in: where the name starts, out: just after it (pointers followed only for the text).
CHIP_ERROR ReadName(
    const uint8_t* message, size_t length, size_t& offset, char* out, size_t out_size);

class Advertiser {
 public:
  static Advertiser& Instance();

  CHIP_ERROR Init(Server& server);
  void Shutdown();
  /// Announces every current service (after a change: window, fabric, network).
  void Announce();

  /// Answers a query (exposed for tests and the fuzz target): the response is built into `out`;
  /// its length, 0 when nothing is to be answered.
  size_t Answer(const uint8_t* query, size_t length, uint8_t* out, size_t out_size);

  /// The resolution that hears the responses (nullptr: none).
  void SetResolver(Resolver* resolver) { mResolver = resolver; }
  /// Sends a query to the group. CHIP_ERROR_INCORRECT_STATE while mDNS is not running.
  CHIP_ERROR SendQuery(const uint8_t* query, size_t length);

 private:
  static void OnUdpReceive(Inet::UDPEndPoint* end_point,
                           System::PacketBufferHandle&& message,
                           const Inet::IPPacketInfo* info);
  size_t BuildAll(uint8_t* out, size_t out_size);
  CHIP_ERROR Send(const uint8_t* data, size_t length, const Inet::IPAddress& to, uint16_t port);
  void JoinGroup();

  Server* mServer = nullptr;
  Inet::UDPEndPoint* mUdp = nullptr;
  Resolver* mResolver = nullptr;
  char mInstance[17] = {};  // commissionable instance name
  bool mJoined = false;
};

}  // namespace Dnssd
}  // namespace chip
