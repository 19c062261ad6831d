/*
 * Answers multicast DNS questions about this node's commissionable and operational services, and
 * announces them unasked, over one UDP endpoint that Init binds to kMdnsPort. OnUdpReceive splits
 * incoming packets on the header's response bit: responses go to the resolver if one is set, and
 * queries go to Answer. A reply is sent to the group and, for queriers on another port, also back
 * to the sender. Answer and BuildAll each rebuild a Services snapshot from the commissioning
 * window, the fabric table and the network interface, then encode records through Writer. ReadName
 * decodes received names, following compression pointers.
 */
#include "matter/dnssd/Advertiser.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter/app/server/Server.h"
#include "matter/core/BufferReader.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/dnssd/Resolver.h"
#include "matter/platform/ConnectivityManager.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"

namespace chip {
namespace Dnssd {

namespace {

// DNS record types and the IN class; kCacheFlush is the top bit of the class field and is set on
// every record except PTR.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeSRV = 33;
constexpr uint16_t kTypeANY = 255;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kCacheFlush = 0x8000;
constexpr uint16_t kResponseFlags = 0x8400;  // response, authoritative
constexpr uint32_t kTtl = 120;
// Size of a decoded name, including its terminator.
constexpr size_t kMaxName = 256;
// Limits compression-pointer hops, so a pointer loop cannot keep ReadName running forever.
constexpr size_t kMaxPointerJumps = 16;
constexpr size_t kMaxAddresses = 4;
// Size of every reply and announcement buffer; a message that would exceed it is not sent.
constexpr size_t kMaxMessage = 1200;
const uint8_t kMdnsGroup[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

// Idle 500 ms, active 300 ms, threshold 4000 ms: what this node tells its peers.
const char* const kSessionTxt[] = {"SII=500", "SAI=300", "SAT=4000"};

// Names compare without regard to case, since DNS names are case-insensitive.
bool NameEquals(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Writes DNS messages: names uncompressed, records one after another.
class Writer {
 public:
  // The caller owns out. Once a write would pass size, ok() stays false and the message must be
  // discarded, so callers check ok() once at the end.
  Writer(uint8_t* out, size_t size) : mOut(out), mSize(size) {}
  bool ok() const { return mOk; }
  size_t length() const { return mLength; }

  void Put8(uint8_t v) {
    if (mLength + 1 > mSize) {
      mOk = false;
      return;
    }
    mOut[mLength++] = v;
  }
  void Put16(uint16_t v) {
    Put8(static_cast<uint8_t>(v >> 8));
    Put8(static_cast<uint8_t>(v));
  }
  void Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v >> 16));
    Put16(static_cast<uint16_t>(v));
  }
  void PutBytes(const void* data, size_t n) {
    if (mLength + n > mSize) {
      mOk = false;
      return;
    }
    memcpy(mOut + mLength, data, n);
    mLength += n;
  }
  // A dotted name ("a.b.local") as labels.
  void PutName(const char* name) {
    const char* label = name;
    while (*label != '\0') {
      const char* dot = strchr(label, '.');
      // A label runs to the next dot, or to the end for the last label; "a.b.local" is written as
      // 1 a 1 b 5 local 0.
      const size_t n = dot != nullptr ? static_cast<size_t>(dot - label) : strlen(label);
      // Empty labels, from a leading or doubled dot, and labels over 63 bytes cannot be encoded,
      // so the message fails.
      if (n == 0 || n > 63) {
        mOk = false;
        return;
      }
      Put8(static_cast<uint8_t>(n));
      PutBytes(label, n);
      // Skips the label and its dot; the last label has no dot, so the loop stops at the
      // terminator.
      label += n + (dot != nullptr ? 1 : 0);
    }
    Put8(0);
  }
  // Starts a record; its data length is filled in by EndRecord.
  void StartRecord(const char* name, uint16_t type, uint16_t klass) {
    PutName(name);
    Put16(type);
    Put16(klass);
    Put32(kTtl);
    // Remembers where the 2-byte length goes. Only one record can be open at a time, so records
    // must not nest.
    mLengthAt = mLength;
    Put16(0);
  }
  void EndRecord() {
    if (!mOk) {
      return;
    }
    // The data length excludes the two length bytes themselves; for example, an AAAA record gives
    // 16.
    const size_t n = mLength - mLengthAt - 2;
    mOut[mLengthAt] = static_cast<uint8_t>(n >> 8);
    mOut[mLengthAt + 1] = static_cast<uint8_t>(n);
    // Only completed records are counted, and only while the message is intact; the count becomes
    // the header's answer count.
    mRecords++;
  }
  uint16_t records() const { return mRecords; }

 private:
  uint8_t* mOut;
  size_t mSize;
  size_t mLength = 0;
  size_t mLengthAt = 0;
  uint16_t mRecords = 0;
  bool mOk = true;
};

// What this node advertises right now.
struct Services {
  // Host name built from the hardware address, such as "001122AABBCC.local".
  char host[32] = {};
  // Up to kMaxAddresses valid IPv6 addresses of the interface, each sent as its own AAAA record.
  Inet::IPAddress addresses[kMaxAddresses];
  size_t address_count = 0;
  bool commissionable = false;
  char commissionable_instance[64] = {};
  // Four subtype service names under which the commissionable instance is also listed.
  char commissionable_subtypes[4][64] = {};
  // TXT entries for the discriminator and for vendor and product, filled only while
  // commissionable.
  char txt_d[16] = {}, txt_vp[24] = {};
  struct Operational {
    char instance[80];
    char subtype[64];
  };
  // One more than kMaxFabrics, so a pending new fabric fits beside the committed ones.
  Operational operational[FabricTable::kMaxFabrics + 1];
  size_t operational_count = 0;
};

// Reads lwIP's default interface, or the first one when there is no default, while holding the
// TCP/IP core lock that lwIP's own thread uses. With no interface, host stays empty and there are
// no addresses.
void CollectInterface(Services& services) {
  LOCK_TCPIP_CORE();
  struct netif* netif = netif_default;
  if (netif == nullptr) {
    netif = netif_list;
  }
  if (netif != nullptr) {
    // Six bytes as 12 hex digits plus ".local" come to 18 characters, within the 32-byte host
    // field.
    snprintf(services.host,
             sizeof(services.host),
             "%02X%02X%02X%02X%02X%02X.local",
             netif->hwaddr[0],
             netif->hwaddr[1],
             netif->hwaddr[2],
             netif->hwaddr[3],
             netif->hwaddr[4],
             netif->hwaddr[5]);
    // Stops at kMaxAddresses even if more are valid; slots whose state is not valid are skipped.
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES && services.address_count < kMaxAddresses; i++) {
      if (ip6_addr_isvalid(netif_ip6_addr_state(netif, i))) {
        memcpy(
            services.addresses[services.address_count++].Addr, netif_ip6_addr(netif, i)->addr, 16);
      }
    }
  }
  UNLOCK_TCPIP_CORE();
}

}  // namespace

// Decodes the name at offset into dotted lower-case text and moves offset past the name as stored
// there: past its zero byte, or past its first pointer. For example, bytes 03 'F' 'o' 'o' 00 at
// offset 12 give "foo" and leave offset at 17.
CHIP_ERROR ReadName(
    const uint8_t* message, size_t length, size_t& offset, char* out, size_t out_size) {
  VerifyOrReturnError(out_size > 0, CHIP_ERROR_BUFFER_TOO_SMALL);
  size_t at = offset;
  size_t written = 0;
  size_t jumps = 0;
  bool jumped = false;
  out[0] = '\0';
  for (;;) {
    VerifyOrReturnError(at < length, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    const uint8_t n = message[at];
    // A byte with both top bits set starts a pointer: a 14-bit message offset taken from its low
    // six bits and the next byte.
    if ((n & 0xC0) == 0xC0) {
      // Every hop is counted, so a name whose pointers loop fails after kMaxPointerJumps hops.
      VerifyOrReturnError(at + 1 < length && ++jumps <= kMaxPointerJumps,
                          CHIP_ERROR_INVALID_MESSAGE_LENGTH);
      const size_t target = static_cast<size_t>(((n & 0x3F) << 8) | message[at + 1]);
      // Only the first pointer sets where the caller resumes; later hops stay inside the data
      // pointed to.
      if (!jumped) {
        offset = at + 2;
        jumped = true;
      }
      at = target;
      continue;
    }
    // Prefixes 0x40 and 0x80 are neither a label length nor a pointer, so they are refused.
    VerifyOrReturnError((n & 0xC0) == 0, CHIP_ERROR_INVALID_MESSAGE_TYPE);
    if (n == 0) {
      if (!jumped) {
        offset = at + 1;
      }
      out[written] = '\0';
      return CHIP_NO_ERROR;
    }
    // The whole label must lie within the message.
    VerifyOrReturnError(at + 1 + n <= length, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    // Reserves a byte for the separating dot and one for the terminator; with out_size 8,
    // "foo.bar" fits exactly, ending with its NUL at index 7.
    VerifyOrReturnError(written + n + 2 <= out_size, CHIP_ERROR_BUFFER_TOO_SMALL);
    if (written > 0) {
      out[written++] = '.';
    }
    for (uint8_t i = 0; i < n; i++) {
      out[written++] = static_cast<char>(tolower(message[at + 1 + i]));
    }
    at += 1 + n;
  }
}

// One advertiser for the whole process, created on first use.
Advertiser& Advertiser::Instance() {
  static Advertiser instance;
  return instance;
}

// Refuses a second Init while an endpoint is held. The instance name is 16 hex digits from 8
// random bytes, and it stays fixed until the next Init.
CHIP_ERROR Advertiser::Init(Server& server) {
  VerifyOrReturnError(mUdp == nullptr, CHIP_ERROR_INCORRECT_STATE);
  mServer = &server;
  uint8_t random[8];
  ReturnErrorOnFailure(Crypto::DRBG_get_bytes(random, sizeof(random)));
  for (size_t i = 0; i < sizeof(random); i++) {
    // Each call writes two digits and a NUL; the next call overwrites that NUL, so only the last
    // terminator remains.
    snprintf(mInstance + 2 * i, 3, "%02X", random[i]);
  }
  Inet::UDPEndPoint* udp = nullptr;
  ReturnErrorOnFailure(DeviceLayer::UDPEndPointManager()->NewEndPoint(&udp));
  // Binds every address on kMdnsPort on all interfaces, so both queries and peers' responses
  // arrive here.
  CHIP_ERROR err = udp->Bind(
      Inet::IPAddressType::kAny, Inet::IPAddress::Any, kMdnsPort, Inet::InterfaceId::Null());
  if (err == CHIP_NO_ERROR) {
    err = udp->Listen(OnUdpReceive, nullptr, this);
  }
  // On failure the endpoint is freed and mUdp stays null, so Init can be tried again.
  if (err != CHIP_NO_ERROR) {
    udp->Free();
    return err;
  }
  // OnUdpReceive finds this advertiser through mAppState.
  udp->mAppState = this;
  mUdp = udp;
  return CHIP_NO_ERROR;
}

// Also clears the resolver and the group membership, so the group is joined again on the next
// Announce or SendQuery.
void Advertiser::Shutdown() {
  if (mUdp != nullptr) {
    mUdp->Free();
    mUdp = nullptr;
  }
  mJoined = false;
  mResolver = nullptr;
}

void Advertiser::OnUdpReceive(Inet::UDPEndPoint* end_point,
                              System::PacketBufferHandle&& message,
                              const Inet::IPPacketInfo* info) {
  auto* self = static_cast<Advertiser*>(end_point->mAppState);
  if (self == nullptr || info == nullptr || message.IsNull()) {
    return;
  }
  // The top bit of byte 2 is the DNS response flag. Packets shorter than the 12-byte header go on
  // to Answer, which drops them.
  if (message->DataLength() >= 12 && (message->Start()[2] & 0x80) != 0) {
    // A response: only a resolution under way wants it.
    if (self->mResolver != nullptr) {
      self->mResolver->OnResponse(message->Start(), message->DataLength());
    }
    return;
  }
  // A reply buffer of kMaxMessage bytes, freed before returning whether or not anything was sent.
  uint8_t* out = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxMessage));
  const size_t length = self->Answer(message->Start(), message->DataLength(), out, kMaxMessage);
  // Zero means there is nothing to send: the query does not concern these services, it is
  // malformed, or the reply would not fit.
  if (length > 0) {
    (void)self->Send(out, length, Inet::IPAddress::FromBytes(kMdnsGroup), kMdnsPort);
    if (info->SrcPort != kMdnsPort) {
      // A one-shot querier listens on its own port only.
      (void)self->Send(out, length, info->SrcAddress, info->SrcPort);
    }
  }
  Platform::MemoryFree(out);
}

CHIP_ERROR Advertiser::Send(const uint8_t* data,
                            size_t length,
                            const Inet::IPAddress& to,
                            uint16_t port) {
  if (mUdp == nullptr) {
    return CHIP_ERROR_INCORRECT_STATE;
  }
  System::PacketBufferHandle buffer = System::PacketBufferHandle::NewWithData(data, length);
  if (buffer.IsNull()) {
    return CHIP_ERROR_NO_MEMORY;
  }
  void* netif = nullptr;
  LOCK_TCPIP_CORE();
  // Picks the interface CollectInterface reads, under the same lwIP lock.
  netif = netif_default != nullptr ? netif_default : netif_list;
  UNLOCK_TCPIP_CORE();
  return mUdp->SendTo(to, port, std::move(buffer), Inet::InterfaceId(netif));
}

// Both callers return early when mUdp is null, so the endpoint exists here.
void Advertiser::JoinGroup() {
  if (!mJoined) {
    // The group can be joined once the interface is up; retried on every send until.
    mJoined = mUdp->JoinMulticastGroup(Inet::InterfaceId::Null(),
                                       Inet::IPAddress::FromBytes(kMdnsGroup)) == CHIP_NO_ERROR;
  }
}

// Used to send a resolver's query; fails with CHIP_ERROR_INCORRECT_STATE until Init has succeeded.
CHIP_ERROR Advertiser::SendQuery(const uint8_t* query, size_t length) {
  if (mUdp == nullptr) {
    return CHIP_ERROR_INCORRECT_STATE;
  }
  JoinGroup();  // the answers come to the group
  return Send(query, length, Inet::IPAddress::FromBytes(kMdnsGroup), kMdnsPort);
}

// Sends the full record set, PTR records included, to the group unasked; nothing goes out when
// BuildAll finds nothing to advertise.
void Advertiser::Announce() {
  if (mUdp == nullptr) {
    return;
  }
  JoinGroup();
  uint8_t* out = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxMessage));
  const size_t length = BuildAll(out, kMaxMessage);
  if (length > 0) {
    (void)Send(out, length, Inet::IPAddress::FromBytes(kMdnsGroup), kMdnsPort);
  }
  Platform::MemoryFree(out);
}

namespace {

// Builds a fresh snapshot on every call, so changes to the commissioning window or the fabrics
// show in the next message without notifying the advertiser.
void CollectServices(Server& server, const char* instance, Services& services) {
  CollectInterface(services);
  CommissioningWindowManager& window = server.GetCommissioningWindowManager();
  services.commissionable = window.IsCommissioningWindowOpen();
  if (services.commissionable) {
    // For example, discriminator 3840 gives "_L3840", "_S15" (3840 >> 8) and "D=3840".
    const uint16_t discriminator = window.GetDiscriminator();
    uint16_t vendor = 0, product = 0;
    DeviceLayer::DeviceInstanceInfoProvider* provider =
        DeviceLayer::GetDeviceInstanceInfoProvider();
    // Without a provider, vendor and product stay 0 and are advertised as 0.
    if (provider != nullptr) {
      (void)provider->GetVendorId(vendor);
      (void)provider->GetProductId(product);
    }
    snprintf(services.commissionable_instance,
             sizeof(services.commissionable_instance),
             "%s._matterc._udp.local",
             instance);
    snprintf(
        services.commissionable_subtypes[0], 64, "_L%u._sub._matterc._udp.local", discriminator);
    snprintf(services.commissionable_subtypes[1],
             64,
             "_S%u._sub._matterc._udp.local",
             discriminator >> 8);
    snprintf(services.commissionable_subtypes[2], 64, "_V%u._sub._matterc._udp.local", vendor);
    snprintf(services.commissionable_subtypes[3], 64, "_CM._sub._matterc._udp.local");
    snprintf(services.txt_d, sizeof(services.txt_d), "D=%u", discriminator);
    snprintf(services.txt_vp, sizeof(services.txt_vp), "VP=%u+%u", vendor, product);
  }
  FabricTable& fabrics = server.GetFabricTable();
  // The instance is the compressed fabric id and the node id, 16 upper-case hex digits each,
  // joined by '-'; for fabric 1 and node 2 it is
  // "0000000000000001-0000000000000002._matter._tcp.local". The subtype carries the fabric id
  // alone.
  auto add = [&](const FabricInfo& info) {
    // Entries beyond the array are dropped, and each one that is kept advances operational_count.
    if (services.operational_count >= FabricTable::kMaxFabrics + 1) {
      return;
    }
    Services::Operational& entry = services.operational[services.operational_count++];
    const uint64_t cfid = info.GetCompressedFabricId();
    const uint64_t node = info.GetNodeId();
    snprintf(entry.instance,
             sizeof(entry.instance),
             "%08lX%08lX-%08lX%08lX._matter._tcp.local",
             static_cast<unsigned long>(cfid >> 32),
             static_cast<unsigned long>(cfid & 0xFFFFFFFF),
             static_cast<unsigned long>(node >> 32),
             static_cast<unsigned long>(node & 0xFFFFFFFF));
    snprintf(entry.subtype,
             sizeof(entry.subtype),
             "_I%08lX%08lX._sub._matter._tcp.local",
             static_cast<unsigned long>(cfid >> 32),
             static_cast<unsigned long>(cfid & 0xFFFFFFFF));
  };
  fabrics.ForEachFabric(add);
  // The pending new fabric, if the table can find it, is added after the committed fabrics under
  // the same count limit.
  const FabricIndex pending = fabrics.GetPendingNewFabricIndex();
  if (IsValidFabricIndex(pending) && fabrics.FindFabricWithIndex(pending) != nullptr) {
    add(*fabrics.FindFabricWithIndex(pending));
  }
}

void PutSrv(Writer& w, const char* instance, const char* host, uint16_t port) {
  // SRV data: priority 0, weight 0, the port, then the host name.
  w.StartRecord(instance, kTypeSRV, kClassIN | kCacheFlush);
  w.Put16(0);
  w.Put16(0);
  w.Put16(port);
  w.PutName(host);
  w.EndRecord();
}

// Each TXT entry is written as a length byte followed by its text.
void PutTxt(Writer& w, const char* instance, const char* const* entries, size_t count) {
  w.StartRecord(instance, kTypeTXT, kClassIN | kCacheFlush);
  for (size_t i = 0; i < count; i++) {
    const size_t n = strlen(entries[i]);
    w.Put8(static_cast<uint8_t>(n));
    w.PutBytes(entries[i], n);
  }
  w.EndRecord();
}

// PTR records are shared among many responders, so they are not marked cache-flush.
void PutPtr(Writer& w, const char* service, const char* instance) {
  w.StartRecord(service, kTypePTR, kClassIN);
  w.PutName(instance);
  w.EndRecord();
}

// One AAAA record per address, all under the host name.
void PutAddresses(Writer& w, const Services& services) {
  for (size_t i = 0; i < services.address_count; i++) {
    w.StartRecord(services.host, kTypeAAAA, kClassIN | kCacheFlush);
    w.PutBytes(services.addresses[i].Addr, 16);
    w.EndRecord();
  }
}

// With with_ptr set, writes the service-type PTR and one PTR per subtype; the SRV and TXT records
// always follow, and only this TXT carries "CM=1".
void PutCommissionable(Writer& w, const Services& s, uint16_t port, bool with_ptr) {
  if (with_ptr) {
    PutPtr(w, "_matterc._udp.local", s.commissionable_instance);
    for (const char* subtype : s.commissionable_subtypes) {
      PutPtr(w, subtype, s.commissionable_instance);
    }
  }
  PutSrv(w, s.commissionable_instance, s.host, port);
  const char* txt[] = {s.txt_d, s.txt_vp, "CM=1", kSessionTxt[0], kSessionTxt[1], kSessionTxt[2]};
  PutTxt(w, s.commissionable_instance, txt, ArraySize(txt));
}

// With with_ptr set, writes the service-type PTR and the fabric subtype PTR, then SRV and a TXT
// holding only the session entries.
void PutOperational(
    Writer& w, const Services::Operational& op, const char* host, uint16_t port, bool with_ptr) {
  if (with_ptr) {
    PutPtr(w, "_matter._tcp.local", op.instance);
    PutPtr(w, op.subtype, op.instance);
  }
  PutSrv(w, op.instance, host, port);
  PutTxt(w, op.instance, kSessionTxt, ArraySize(kSessionTxt));
}

}  // namespace

// Writes an unsolicited response holding every record into out. Returns its length, or 0 when
// there is no address, nothing to advertise, or the records do not fit.
size_t Advertiser::BuildAll(uint8_t* out, size_t out_size) {
  Services services;
  CollectServices(*mServer, mInstance, services);
  if (services.address_count == 0 ||
      (!services.commissionable && services.operational_count == 0)) {
    return 0;
  }
  Writer w(out, out_size);
  w.Put16(0);
  w.Put16(kResponseFlags);
  w.Put16(0);
  w.Put16(0);  // answers: patched below
  w.Put16(0);
  w.Put16(0);
  const uint16_t port = mServer->GetSecuredPort();
  if (services.commissionable) {
    PutCommissionable(w, services, port, true);
  }
  for (size_t i = 0; i < services.operational_count; i++) {
    PutOperational(w, services.operational[i], services.host, port, true);
  }
  PutAddresses(w, services);
  if (!w.ok()) {
    return 0;
  }
  // Bytes 6 and 7 of the header are the answer count, and every record went into the answer
  // section.
  Encoding::PutBE16(out + 6, w.records());
  return w.length();
}

// Returns the length of the reply to query, or 0 when no reply should be sent.
size_t Advertiser::Answer(const uint8_t* query, size_t length, uint8_t* out, size_t out_size) {
  if (query == nullptr || length < 12 || mServer == nullptr) {
    return 0;
  }
  const uint16_t flags = Encoding::GetBE16(query + 2);
  const uint16_t questions = Encoding::GetBE16(query + 4);
  if ((flags & 0x8000) != 0 || questions == 0) {
    return 0;  // a response, or nothing asked
  }
  Services services;
  CollectServices(*mServer, mInstance, services);
  if (services.address_count == 0) {
    return 0;
  }
  const uint16_t port = mServer->GetSecuredPort();
  Writer w(out, out_size);
  w.Put16(0);
  w.Put16(kResponseFlags);
  w.Put16(0);
  w.Put16(0);
  w.Put16(0);
  w.Put16(0);
  // Each service is answered at most once per message, however many questions match it.
  bool commissionable_done = false;
  bool operational_done[FabricTable::kMaxFabrics + 1] = {};
  bool host_done = false;
  // Questions start right after the 12-byte header.
  size_t offset = 12;
  char name[kMaxName];
  for (uint16_t q = 0; q < questions; q++) {
    // One malformed question drops the whole query, including any answers already written.
    if (ReadName(query, length, offset, name, sizeof(name)) != CHIP_NO_ERROR ||
        offset + 4 > length) {
      ChipLogDetail(Discovery, "Dropped a malformed mDNS query");
      return 0;
    }
    const uint16_t type = Encoding::GetBE16(query + offset);
    // Skips the type and the class; the class is never checked.
    offset += 4;
    // A PTR or ANY question on a service type or subtype gets PTR records plus SRV and TXT; an
    // SRV, TXT or ANY question on an instance name gets only SRV and TXT.
    const bool ptr = type == kTypePTR || type == kTypeANY;
    const bool instance_types = type == kTypeSRV || type == kTypeTXT || type == kTypeANY;
    if (services.commissionable && !commissionable_done) {
      bool match = ptr && NameEquals(name, "_matterc._udp.local");
      for (const char* subtype : services.commissionable_subtypes) {
        match |= ptr && NameEquals(name, subtype);
      }
      match |= instance_types && NameEquals(name, services.commissionable_instance);
      if (match) {
        PutCommissionable(w, services, port, ptr);
        commissionable_done = true;
      }
    }
    // Every fabric matches a "_matter._tcp.local" question, so each one is answered.
    for (size_t i = 0; i < services.operational_count; i++) {
      if (operational_done[i]) {
        continue;
      }
      const Services::Operational& op = services.operational[i];
      const bool match =
          (ptr && (NameEquals(name, "_matter._tcp.local") || NameEquals(name, op.subtype))) ||
          (instance_types && NameEquals(name, op.instance));
      if (match) {
        PutOperational(w, op, services.host, port, ptr);
        operational_done[i] = true;
      }
    }
    if (!host_done && (type == kTypeAAAA || type == kTypeANY) && NameEquals(name, services.host)) {
      // Asked for the host itself.
      PutAddresses(w, services);
      host_done = true;
    }
  }
  // Questions about other names get no reply; a host question on its own still produces the AAAA
  // records.
  if (w.records() == 0) {
    return 0;
  }
  // Service answers carry the addresses too, so a querier can reach the SRV's host without asking
  // again.
  if (!host_done) {
    PutAddresses(w, services);
  }
  // A message that overflowed is dropped whole rather than sent truncated.
  if (!w.ok()) {
    return 0;
  }
  Encoding::PutBE16(out + 6, w.records());
  return w.length();
}

}  // namespace Dnssd
}  // namespace chip
