/*
 * Ties each UDP end point to an lwIP protocol control block and carries datagrams both ways.
 * SendTo copies the caller's buffer into a new pbuf under the TCP/IP core lock and sends it on the
 * given interface, else on the bound one. On receipt, lwIP calls LwIPReceiveUDPMessage on its own
 * thread. That hook puts the addresses into a heap IPPacketInfo and copies the pbuf into a flat
 * block. ReceiveFromLwIP then wraps the data in a packet buffer and schedules HandleDataReceived
 * on the system layer. Activate sets a reference count of 1 and each scheduled delivery adds one,
 * so the pool slot stays in use until Free and every pending delivery have released it.
 */
#include "matter/inet/UDPEndPointImplLwIP.h"

#include <string.h>

#include "lwip/ip.h"
#include "lwip/mld6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"

namespace chip {
namespace Inet {

namespace {

// The zone is set only when scope support is built in, an interface is given, and the address is
// link-local or multicast; lwIP needs the zone to pick the interface for such addresses.
ip_addr_t ToLwIP(const IPAddress& address, void* netif) {
  ip_addr_t out;
  memset(&out, 0, sizeof(out));
  memcpy(ip_2_ip6(&out)->addr, address.Addr, 16);
#if LWIP_IPV6_SCOPES
  // Cleared first so that global addresses, and calls with no interface, never carry a zone.
  ip6_addr_clear_zone(ip_2_ip6(&out));
  if (netif != nullptr && (address.IsIPv6LinkLocal() || address.IsMulticast())) {
    ip6_addr_set_zone(ip_2_ip6(&out), netif_get_index(static_cast<struct netif*>(netif)));
  }
#else
  (void)netif;
#endif
  return out;
}

// Copies only the 16 address bytes, so any zone lwIP attached is dropped.
IPAddress FromLwIP(const ip_addr_t* address) {
  IPAddress out;
  memcpy(out.Addr, ip_2_ip6(address)->addr, 16);
  return out;
}

// lwIP's receive hook: on the TCP/IP thread, with the core lock held.
void LwIPReceiveUDPMessage(
    void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
  // `arg` is the `this` that Listen registered with udp_recv.
  auto* end_point = static_cast<UDPEndPointImplLwIP*>(arg);
  // If this allocation fails, the datagram is dropped without a log, and the pbuf is still freed
  // below.
  auto* info = static_cast<IPPacketInfo*>(Platform::MemoryAlloc(sizeof(IPPacketInfo)));
  if (info != nullptr) {
    new (info) IPPacketInfo();
    info->SrcAddress = FromLwIP(addr);
    info->SrcPort = port;
    info->DestAddress = FromLwIP(ip_current_dest_addr());
    // DestPort is the end point's bound port and is not read from the packet.
    info->DestPort = end_point->GetBoundPort();
    info->Interface = InterfaceId(ip_current_input_netif());
    // Allocates at least one byte so that a zero-length datagram still gets a non-null block.
    uint8_t* copy = static_cast<uint8_t*>(Platform::MemoryAlloc(p->tot_len > 0 ? p->tot_len : 1));
    if (copy != nullptr) {
      pbuf_copy_partial(p, copy, p->tot_len, 0);
      // ReceiveFromLwIP takes over `info` on every path but not `copy`, which is freed as soon as
      // it returns.
      end_point->ReceiveFromLwIP(copy, p->tot_len, info);
      Platform::MemoryFree(copy);
    } else {
      Platform::MemoryFree(info);
    }
  }
  // The receive hook owns the pbuf, so it is freed on every path, including dropped datagrams.
  pbuf_free(p);
}

}  // namespace

// Resets a pool slot for a new user. The count of 1 is the reference that Free later drops.
void UDPEndPointImplLwIP::Activate(UDPEndPointPoolLwIP* pool) {
  mPool = pool;
  mUDP = nullptr;
  mBoundPort = 0;
  mBoundInterface = nullptr;
  mOnMessageReceived = nullptr;
  mOnReceiveError = nullptr;
  mAppState = nullptr;
  mRefCount.store(1);
}

void UDPEndPointImplLwIP::Release() {
  // fetch_sub returns the previous value, so 1 means this was the last reference. From then on
  // InUse() is false and NewEndPoint may hand out the slot again.
  if (mRefCount.fetch_sub(1) == 1 && mPool != nullptr) {
    mPool->ReleaseEndPoint(this);
  }
}

CHIP_ERROR UDPEndPointImplLwIP::Bind(IPAddressType type,
                                     const IPAddress& address,
                                     uint16_t port,
                                     InterfaceId interface) {
  VerifyOrReturnError(type == IPAddressType::kIPv6 || type == IPAddressType::kAny,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // A second Bind fails until Close has cleared mUDP.
  VerifyOrReturnError(mUDP == nullptr, CHIP_ERROR_INCORRECT_STATE);
  LOCK_TCPIP_CORE();
  CHIP_ERROR result = CHIP_NO_ERROR;
  struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V6);
  if (pcb == nullptr) {
    result = CHIP_ERROR_NO_MEMORY;
  } else {
    const ip_addr_t local = ToLwIP(address, interface.GetPlatformInterface());
    const err_t err = udp_bind(pcb, &local, port);
    if (err != ERR_OK) {
      // On a failed bind the new pcb is removed and mUDP stays null, so the end point can still be
      // bound.
      udp_remove(pcb);
      result = CHIP_ERROR_LWIP(err);
    } else {
      if (interface.IsPresent()) {
        // Restricts the pcb to that interface, both for receiving and for sending.
        udp_bind_netif(pcb, static_cast<struct netif*>(interface.GetPlatformInterface()));
      }
      mUDP = pcb;
      // Read back from the pcb, so that a requested port of 0 records the ephemeral port lwIP
      // chose.
      mBoundPort = pcb->local_port;
      mBoundInterface = interface.GetPlatformInterface();
    }
  }
  UNLOCK_TCPIP_CORE();
  return result;
}

CHIP_ERROR UDPEndPointImplLwIP::Listen(OnMessageReceivedFunct on_message,
                                       OnReceiveErrorFunct on_error,
                                       void* app_state) {
  // Calling Listen before Bind fails.
  VerifyOrReturnError(mUDP != nullptr, CHIP_ERROR_INCORRECT_STATE);
  mOnMessageReceived = on_message;
  mOnReceiveError = on_error;
  // A null app_state keeps the previous mAppState instead of clearing it.
  if (app_state != nullptr) {
    mAppState = app_state;
  }
  LOCK_TCPIP_CORE();
  // From here on, lwIP calls the receive hook with this end point as its argument.
  udp_recv(mUDP, LwIPReceiveUDPMessage, this);
  UNLOCK_TCPIP_CORE();
  return CHIP_NO_ERROR;
}

CHIP_ERROR UDPEndPointImplLwIP::SendTo(const IPAddress& address,
                                       uint16_t port,
                                       System::PacketBufferHandle&& message,
                                       InterfaceId interface) {
  VerifyOrReturnError(!message.IsNull(), CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(mUDP != nullptr, CHIP_ERROR_INCORRECT_STATE);
  const size_t length = message->DataLength();
  // pbuf_alloc takes a u16_t length, so anything longer than 0xFFFF bytes is refused before the
  // cast.
  VerifyOrReturnError(length <= 0xFFFF, CHIP_ERROR_MESSAGE_TOO_LONG);
  // An explicit interface wins over the bound one. With neither, lwIP routes the datagram itself.
  void* netif = interface.IsPresent() ? interface.GetPlatformInterface() : mBoundInterface;
  const ip_addr_t destination = ToLwIP(address, netif);
  LOCK_TCPIP_CORE();
  CHIP_ERROR result = CHIP_NO_ERROR;
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(length), PBUF_RAM);
  if (p == nullptr) {
    result = CHIP_ERROR_NO_MEMORY;
  } else {
    pbuf_take(p, message->Start(), static_cast<u16_t>(length));
    const err_t err =
        netif != nullptr
            ? udp_sendto_if(mUDP, p, &destination, port, static_cast<struct netif*>(netif))
            : udp_sendto(mUDP, p, &destination, port);
    // lwIP leaves the pbuf with the caller after a send, so it is freed whether the send succeeded
    // or not.
    pbuf_free(p);
    if (err != ERR_OK) {
      result = CHIP_ERROR_LWIP(err);
    }
  }
  UNLOCK_TCPIP_CORE();
  return result;
}

CHIP_ERROR UDPEndPointImplLwIP::JoinMulticastGroup(InterfaceId interface,
                                                   const IPAddress& address) {
  // Only addresses whose first byte is 0xFF are accepted.
  VerifyOrReturnError(address.IsMulticast(), CHIP_ERROR_INVALID_ARGUMENT);
  const ip_addr_t group = ToLwIP(address, nullptr);
  LOCK_TCPIP_CORE();
  const err_t err =
      interface.IsPresent()
          ? mld6_joingroup_netif(static_cast<struct netif*>(interface.GetPlatformInterface()),
                                 ip_2_ip6(&group))
          : mld6_joingroup(IP6_ADDR_ANY6, ip_2_ip6(&group));
  UNLOCK_TCPIP_CORE();
  return err == ERR_OK ? CHIP_NO_ERROR : CHIP_ERROR_LWIP(err);
}

CHIP_ERROR UDPEndPointImplLwIP::LeaveMulticastGroup(InterfaceId interface,
                                                    const IPAddress& address) {
  VerifyOrReturnError(address.IsMulticast(), CHIP_ERROR_INVALID_ARGUMENT);
  const ip_addr_t group = ToLwIP(address, nullptr);
  LOCK_TCPIP_CORE();
  const err_t err =
      interface.IsPresent()
          ? mld6_leavegroup_netif(static_cast<struct netif*>(interface.GetPlatformInterface()),
                                  ip_2_ip6(&group))
          : mld6_leavegroup(IP6_ADDR_ANY6, ip_2_ip6(&group));
  UNLOCK_TCPIP_CORE();
  return err == ERR_OK ? CHIP_NO_ERROR : CHIP_ERROR_LWIP(err);
}

// Does nothing when not bound. Deliveries that are already scheduled find mUDP null and drop their
// datagram.
void UDPEndPointImplLwIP::Close() {
  if (mUDP == nullptr) {
    return;
  }
  LOCK_TCPIP_CORE();
  // The receive hook is cleared before the pcb is removed, so lwIP calls no further hooks with
  // this end point.
  udp_recv(mUDP, nullptr, nullptr);
  udp_remove(mUDP);
  UNLOCK_TCPIP_CORE();
  mUDP = nullptr;
  mBoundPort = 0;
  mBoundInterface = nullptr;
}

// The slot goes back to the pool only after every pending delivery has also called Release.
void UDPEndPointImplLwIP::Free() {
  Close();
  Release();
}

// Runs on the TCP/IP thread and takes ownership of `info` on every path.
void UDPEndPointImplLwIP::ReceiveFromLwIP(const uint8_t* data, size_t length, IPPacketInfo* info) {
  System::PacketBufferHandle buffer = System::PacketBufferHandle::NewWithData(data, length);
  System::Layer* layer = mPool == nullptr ? nullptr : mPool->SystemLayer();
  // With no packet buffer, or no system layer once the pool is shut down, the datagram is dropped
  // and `info` is freed.
  if (buffer.IsNull() || layer == nullptr) {
    ChipLogError(Inet, "Dropped a datagram of %u bytes: no buffer", static_cast<unsigned>(length));
    Platform::MemoryFree(info);
    return;
  }
  // The extra reference keeps the slot marked in use until HandleDataReceived runs. This stops a
  // Free in the meantime from letting the slot be reused.
  Retain();
  UDPEndPointImplLwIP* self = this;
  // Released to a raw pointer so that the lambda can capture it; HandleDataReceived adopts it
  // again.
  System::PacketBuffer* raw = buffer.UnsafeRelease();
  const CHIP_ERROR err =
      layer->ScheduleLambda([self, raw, info] { self->HandleDataReceived(raw, info); });
  // If scheduling fails, the buffer, the info and the extra reference are all undone here.
  if (err != CHIP_NO_ERROR) {
    System::PacketBufferHandle::Adopt(raw);  // freed here
    Platform::MemoryFree(info);
    Release();
  }
}

// Runs on the Matter thread. The listener gets `info` only for the length of its call, because it
// is freed right after the call returns.
void UDPEndPointImplLwIP::HandleDataReceived(System::PacketBuffer* raw, IPPacketInfo* info) {
  System::PacketBufferHandle buffer = System::PacketBufferHandle::Adopt(raw);
  // Closed (or freed) since the datagram arrived: it is dropped.
  if (mUDP != nullptr && mOnMessageReceived != nullptr) {
    mOnMessageReceived(this, std::move(buffer), info);
  }
  Platform::MemoryFree(info);
  // Drops the reference that ReceiveFromLwIP took, which may return the slot to the pool.
  Release();
}

}  // namespace Inet
}  // namespace chip
