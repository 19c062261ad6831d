/// UDP end points over lwIP (UDPEndPointImplLwIP and its fixed pool, as the Matter SDK names
/// them). A received datagram is copied out of lwIP's buffer on the TCP/IP thread and handed to
/// the Matter thread through the system layer; the end point is kept alive (reference count) until
/// that delivery has run, so freeing it meanwhile is safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "matter/inet/UDPEndPoint.h"

struct udp_pcb;

namespace chip {
namespace Inet {

class UDPEndPointImplLwIP;

/// Where a pooled end point goes back to.
class UDPEndPointPoolLwIP {
 public:
  virtual ~UDPEndPointPoolLwIP() = default;
  virtual void ReleaseEndPoint(UDPEndPointImplLwIP* end_point) = 0;
  System::Layer* SystemLayer() const { return mSystemLayer; }

 protected:
  System::Layer* mSystemLayer = nullptr;
};

class UDPEndPointImplLwIP final : public UDPEndPoint {
 public:
  CHIP_ERROR Bind(IPAddressType type,
                  const IPAddress& address,
                  uint16_t port,
                  InterfaceId interface = InterfaceId::Null()) override;
  CHIP_ERROR Listen(OnMessageReceivedFunct on_message,
                    OnReceiveErrorFunct on_error = nullptr,
                    void* app_state = nullptr) override;
  CHIP_ERROR SendTo(const IPAddress& address,
                    uint16_t port,
                    System::PacketBufferHandle&& message,
                    InterfaceId interface = InterfaceId::Null()) override;
  CHIP_ERROR JoinMulticastGroup(InterfaceId interface, const IPAddress& address) override;
  CHIP_ERROR LeaveMulticastGroup(InterfaceId interface, const IPAddress& address) override;
  uint16_t GetBoundPort() const override { return mBoundPort; }
  void Close() override;
  void Free() override;

  // Pool bookkeeping.
  void Retain() { mRefCount.fetch_add(1); }
  void Release();
  void Activate(UDPEndPointPoolLwIP* pool);
  bool InUse() const { return mRefCount.load() != 0; }

  /// Called on the TCP/IP thread by lwIP for each datagram (the glue's receive hook).
  void ReceiveFromLwIP(const uint8_t* data, size_t length, IPPacketInfo* info_on_heap);

 private:
  void HandleDataReceived(System::PacketBuffer* buffer, IPPacketInfo* info);

  UDPEndPointPoolLwIP* mPool = nullptr;
  udp_pcb* mUDP = nullptr;
  uint16_t mBoundPort = 0;
  void* mBoundInterface = nullptr;
  OnMessageReceivedFunct mOnMessageReceived = nullptr;
  OnReceiveErrorFunct mOnReceiveError = nullptr;
  std::atomic<uint32_t> mRefCount{0};
};

/// A fixed pool of `kPoolSize` end points of type EndPointImpl (static memory).
template <class EndPointImpl, size_t kPoolSize = 64>
class EndPointManagerImplPool final : public EndPointManager<UDPEndPoint>,
                                      public UDPEndPointPoolLwIP {
 public:
  CHIP_ERROR Init(System::Layer& system_layer) override {
    mSystemLayer = &system_layer;
    return CHIP_NO_ERROR;
  }
  void Shutdown() override { mSystemLayer = nullptr; }
  CHIP_ERROR NewEndPoint(UDPEndPoint** end_point) override {
    if (mSystemLayer == nullptr) {
      return CHIP_ERROR_INCORRECT_STATE;
    }
    for (EndPointImpl& candidate : mEndPoints) {
      if (!candidate.InUse()) {
        candidate.Activate(this);
        *end_point = &candidate;
        return CHIP_NO_ERROR;
      }
    }
    return CHIP_ERROR_ENDPOINT_POOL_FULL;
  }
  size_t InUse() const override {
    size_t count = 0;
    for (const EndPointImpl& candidate : mEndPoints) {
      count += candidate.InUse() ? 1 : 0;
    }
    return count;
  }
  void ReleaseEndPoint(UDPEndPointImplLwIP*) override {}
  static constexpr size_t Capacity() { return kPoolSize; }

 private:
  EndPointImpl mEndPoints[kPoolSize];
};

}  // namespace Inet
}  // namespace chip
