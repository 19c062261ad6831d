/// UDP end points of the stack's network layer, as the Matter SDK names them (Inet::UDPEndPoint,
/// Inet::EndPointManager): a transport binds one to a port, listens, and sends datagrams. The
/// platform supplies the implementation and a fixed pool of end points (UDPEndPointManager()).
///
/// Threads: Bind, Listen, SendTo, multicast membership, Close and Free are called on the Matter
/// thread with the stack lock held; received datagrams are handed to the listener on the Matter
/// thread, with the stack lock held, in arrival order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "matter/core/CHIPError.h"
#include "matter/inet/IPAddress.h"
#include "matter/system/SystemLayer.h"
#include "matter/system/SystemPacketBuffer.h"

/// Errors of the TCP/IP stack (lwIP's err_t, negative) in the stack's error space.
#define CHIP_ERROR_LWIP(err) \
  ::chip::ChipError(::chip::ChipError::Range::kLwIP, static_cast<uint32_t>(-(err)))

namespace chip {
namespace Inet {

class UDPEndPoint {
 public:
  using OnMessageReceivedFunct = void (*)(UDPEndPoint* end_point,
                                          System::PacketBufferHandle&& message,
                                          const IPPacketInfo* packet_info);
  using OnReceiveErrorFunct = void (*)(UDPEndPoint* end_point,
                                       CHIP_ERROR error,
                                       const IPPacketInfo* packet_info);

  virtual ~UDPEndPoint() = default;

  /// Binds to `address` (Any for all) and `port` (0: an ephemeral port), on `interface` only if
  /// given. Bound already: CHIP_ERROR_INCORRECT_STATE.
  virtual CHIP_ERROR Bind(IPAddressType type,
                          const IPAddress& address,
                          uint16_t port,
                          InterfaceId interface = InterfaceId::Null()) = 0;
  /// Delivers datagrams to `on_message` from now on. Not bound: CHIP_ERROR_INCORRECT_STATE.
  virtual CHIP_ERROR Listen(OnMessageReceivedFunct on_message,
                            OnReceiveErrorFunct on_error = nullptr,
                            void* app_state = nullptr) = 0;
  /// Sends the buffer's data as one datagram (from the bound port).
  virtual CHIP_ERROR SendTo(const IPAddress& address,
                            uint16_t port,
                            System::PacketBufferHandle&& message,
                            InterfaceId interface = InterfaceId::Null()) = 0;
  virtual CHIP_ERROR JoinMulticastGroup(InterfaceId interface, const IPAddress& address) = 0;
  virtual CHIP_ERROR LeaveMulticastGroup(InterfaceId interface, const IPAddress& address) = 0;
  virtual uint16_t GetBoundPort() const = 0;
  /// Stops listening and unbinds; the end point may be bound again.
  virtual void Close() = 0;
  /// Closes and gives the end point back to its pool.
  virtual void Free() = 0;

  void* mAppState = nullptr;
};

template <typename EndPointType>
class EndPointManager {
 public:
  virtual ~EndPointManager() = default;
  virtual CHIP_ERROR Init(System::Layer& system_layer) = 0;
  virtual void Shutdown() = 0;
  /// A fresh end point from the pool; none left: CHIP_ERROR_ENDPOINT_POOL_FULL.
  virtual CHIP_ERROR NewEndPoint(EndPointType** end_point) = 0;
  /// End points in use.
  virtual size_t InUse() const = 0;
};

}  // namespace Inet
}  // namespace chip

#define CHIP_ERROR_ENDPOINT_POOL_FULL CHIP_CORE_ERROR(0xC1)
