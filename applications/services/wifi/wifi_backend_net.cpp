// The Wi-Fi network interface of lwIP and the station's data path, and the network layer the
// SDK calls for the Wi-Fi client (sl_net_wifi_client_*, the received-frame hook).
#include "services/wifi/wifi_backend_net.h"

#include <string.h>

#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "qoro/core/check.h"
#include "qoro/core/kernel.h"
#include "qoro/core/log.h"
#include "sl_net.h"
#include "sl_si91x_host_interface.h"
#include "sl_wifi.h"

// Log tag for this file only; the service's other files use their own.
#define TAG "WifiNet"

namespace {

// The shortest Ethernet frame without its check sequence. Received lengths below it are raised to
// it, so the EtherType at bytes 12 and 13 is always inside the frame.
constexpr uint16_t kMinFrame = 60;
// A 1500-byte payload plus the 14-byte Ethernet header. It sizes output_frame and caps received
// frames.
constexpr uint16_t kMaxFrame = 1514;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;

// The one Wi-Fi service; set once by wifi_net_tcpip_init.
Wifi* instance = nullptr;

// Joins chained packets for the radio; used only in the TCP/IP thread (under the core lock).
uint8_t output_frame[kMaxFrame];

// Every callback posted through wifi_net_tcpip_callback must end with this call, or the posting
// thread waits for ever.
void wifi_net_tcpip_unlock() {
  qoro_check(qoro_semaphore_release(instance->tcpip_lock) == QoroStatusOk);
}

// Runs `function` in the TCP/IP thread and waits until it has released tcpip_lock.
void wifi_net_tcpip_callback(tcpip_callback_fn function, void* context) {
  // A full TCP/IP mailbox is a fatal check here, not a retry.
  qoro_check(tcpip_callback(function, context) == ERR_OK);
  qoro_check(qoro_semaphore_acquire(instance->tcpip_lock, QoroWaitForever) == QoroStatusOk);
}

// linkoutput of the interface. A single pbuf is sent straight from its payload. A chain, say 1000
// + 400 bytes, is first joined into output_frame (1400 bytes). Any radio failure is reported to
// lwIP as ERR_MEM.
err_t wifi_net_tcpip_output_callback(struct netif* netif, struct pbuf* p) {
  qoro_check(netif != nullptr && p != nullptr);
  const void* data = p->payload;
  uint16_t length = p->len;
  if (p->next != nullptr) {
    if (p->tot_len > sizeof(output_frame)) {
      return ERR_MEM;
    }
    // The return value is the number of bytes copied, which is tot_len here because the check
    // above guarantees it fits.
    length = pbuf_copy_partial(p, output_frame, p->tot_len, 0);
    data = output_frame;
  }
  const sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, length);
  return status == SL_STATUS_OK ? ERR_OK : ERR_MEM;
}

// netif_add calls this in the TCP/IP thread. Only output_ip6 is set: ethip6_output builds the
// Ethernet frame and hands it to linkoutput.
err_t wifi_net_tcpip_netif_init_callback(struct netif* netif) {
  qoro_check(netif != nullptr);
  netif->name[0] = 'W';
  netif->name[1] = 'L';
  netif->output_ip6 = ethip6_output;
  netif->linkoutput = wifi_net_tcpip_output_callback;
  // This plus the 14-byte header gives kMaxFrame.
  netif->mtu = 1500;
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
  return ERR_OK;
}

void wifi_net_tcpip_add_netif_callback(void* context) {
  const auto* mac = static_cast<const sl_mac_address_t*>(context);
  qoro_check(mac != nullptr);
  // tcpip_input as the input function means frames passed to netif->input from other threads are
  // queued to the TCP/IP thread.
  netif_add(&instance->netif, nullptr, wifi_net_tcpip_netif_init_callback, tcpip_input);
  netif_set_default(&instance->netif);
  // The MAC must be in place before the up callback, which derives the link-local address from it.
  instance->netif.hwaddr_len = 6;
  memcpy(instance->netif.hwaddr, mac->octet, 6);
  wifi_net_tcpip_unlock();
}

void wifi_net_tcpip_netif_up_callback(void* context) {
  (void)context;
  struct netif* netif = &instance->netif;
  // The interface and link go up before the address is created, so duplicate address detection can
  // start sending at once.
  netif_set_up(netif);
  netif_set_link_up(netif);
  netif_set_ip6_autoconfig_enabled(netif, 1);
  // Creates slot 0 from the 48-bit MAC. That slot is what the status callback and the drop test in
  // wifi_net_tcpip_input inspect.
  netif_create_ip6_linklocal_address(netif, 1);
  wifi_net_tcpip_unlock();
}

void wifi_net_tcpip_netif_down_callback(void* context) {
  (void)context;
  netif_set_link_down(&instance->netif);
  netif_set_down(&instance->netif);
  wifi_net_tcpip_unlock();
}

// TCP/IP thread: the state of an address changed.
void wifi_net_tcpip_netif_status_callback(struct netif* netif) {
  qoro_check(netif != nullptr);
  const uint8_t state = netif_ip6_addr_state(netif, 0);
  QORO_LOG_D(TAG, "netif ipv6 addr status changed: 0x%02x", state);
  // The valid bits are set for the preferred and deprecated states, not for tentative.
  if ((state & IP6_ADDR_VALID) != 0) {
    // Already signalled is as good as signalled now.
    qoro_semaphore_release(instance->ip6_addr_valid);
  }
}

// SDK receive thread: one IPv6 frame for the local stack.
void wifi_net_tcpip_input(const uint8_t* frame, uint16_t length) {
  // Runs outside the core lock and only reads the address state and hwaddr.
  struct netif* netif = &instance->netif;
  // While the link-local address is not preferred yet, our own multicasts repeated by the access
  // point would look like another node claiming the address.
  if (netif_ip6_addr_state(netif, 0) != IP6_ADDR_PREFERRED &&
      memcmp(frame + 6, netif->hwaddr, 6) == 0 && memcmp(frame, netif->hwaddr, 6) != 0) {
    // Source MAC is ours but destination is not, so unicasts addressed to us still pass.
    QORO_LOG_W(TAG, "Dropping packet");
    return;
  }
  // A pool pbuf may be a chain; pbuf_take copies across it. If allocation fails, the frame is
  // dropped.
  struct pbuf* p = pbuf_alloc(PBUF_RAW, length, PBUF_POOL);
  if (p == nullptr) {
    return;
  }
  pbuf_take(p, frame, length);
  // On success lwIP owns p; on failure it stays ours to free.
  if (netif->input(p, netif) != ERR_OK) {
    pbuf_free(p);
  }
}

}  // namespace

extern "C" void wifi_net_tcpip_init(Wifi* wifi, const sl_mac_address_t* mac) {
  qoro_check(wifi != nullptr && mac != nullptr);
  qoro_check(instance == nullptr);
  // Set before posting, because the add-interface callback reads instance.
  instance = wifi;
  // The cast only satisfies the void* context; the callback reads the MAC, and the wait keeps
  // `mac` alive until then.
  wifi_net_tcpip_callback(wifi_net_tcpip_add_netif_callback, const_cast<sl_mac_address_t*>(mac));
}

extern "C" bool wifi_net_tcpip_netif_up(Wifi* wifi) {
  qoro_check(wifi != nullptr && wifi == instance);
  // A signal left from an earlier bring-up says nothing about this one.
  qoro_semaphore_acquire(wifi->ip6_addr_valid, 0);
  wifi_net_tcpip_callback(wifi_net_tcpip_netif_up_callback, nullptr);
  LOCK_TCPIP_CORE();
  // The status callback is changed under the core lock, because this runs on "WifiSrv", not the
  // TCP/IP thread.
  netif_set_status_callback(&wifi->netif, wifi_net_tcpip_netif_status_callback);
  UNLOCK_TCPIP_CORE();
  const QoroStatus status =
      qoro_semaphore_acquire(wifi->ip6_addr_valid, qoro_ms_to_ticks(WIFI_NET_IP6_ADDR_TIMEOUT_MS));
  LOCK_TCPIP_CORE();
  // Removed before returning, so later address changes stop releasing the semaphore.
  netif_set_status_callback(&wifi->netif, nullptr);
  UNLOCK_TCPIP_CORE();
  if (status == QoroStatusErrorTimeout) {
    QORO_LOG_E(TAG, "IPv6 DAD resolution failed in %d ms", WIFI_NET_IP6_ADDR_TIMEOUT_MS);
    // The interface stays up; sl_net_wifi_client_up turns this into SL_STATUS_TIMEOUT.
    return false;
  }
  qoro_check(status == QoroStatusOk);
  QORO_LOG_I(TAG, "IPv6 link-local addr: %s", ip6addr_ntoa(netif_ip6_addr(&wifi->netif, 0)));
  return true;
}

extern "C" void wifi_net_tcpip_netif_down(void) {
  qoro_check(instance != nullptr);
  wifi_net_tcpip_callback(wifi_net_tcpip_netif_down_callback, nullptr);
}

extern "C" void wifi_net_intercom_rx_callback(const void* data, size_t size, void* context) {
  qoro_check(context != nullptr && data != nullptr);
  // What the radio refuses is the host stack's to retry.
  sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, static_cast<uint16_t>(size));
}

// ---- The network layer the SDK calls. ----

extern "C" sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface,
                                               const void* configuration,
                                               void* context,
                                               sl_net_event_handler_t event_handler) {
  (void)interface;
  (void)context;
  (void)event_handler;
  // The caller's event handler is not used; the SDK's default handler gets the Wi-Fi events.
  return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration),
                      nullptr,
                      sl_wifi_default_event_handler);
}

extern "C" sl_status_t sl_net_wifi_client_deinit(sl_net_interface_t interface) {
  (void)interface;
  return sl_wifi_deinit();
}

extern "C" sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface,
                                             sl_net_profile_id_t profile_id) {
  (void)interface;
  qoro_check(instance != nullptr);
  sl_net_wifi_client_profile_t profile = {};
  sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_INTERFACE, profile_id, &profile);
  if (status != SL_STATUS_OK) {
    return status;
  }
  // Waits up to 120000 ms (two minutes) to join. On failure the interface is never touched.
  status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, 120000);
  if (status != SL_STATUS_OK) {
    return status;
  }
  // The station is joined even when the address wait times out.
  return wifi_net_tcpip_netif_up(instance) ? SL_STATUS_OK : SL_STATUS_TIMEOUT;
}

extern "C" sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface) {
  (void)interface;
  qoro_check(instance != nullptr);
  // The interface goes down before the station leaves, so lwIP stops sending first. The disconnect
  // status is the result.
  wifi_net_tcpip_netif_down();
  return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

extern "C" sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface,
                                           const void* configuration,
                                           void* context,
                                           sl_net_event_handler_t event_handler) {
  (void)interface;
  (void)configuration;
  (void)context;
  (void)event_handler;
  // Only the station role is served: each access-point entry returns SL_STATUS_NOT_SUPPORTED.
  return SL_STATUS_NOT_SUPPORTED;
}

extern "C" sl_status_t sl_net_wifi_ap_deinit(sl_net_interface_t interface) {
  (void)interface;
  return SL_STATUS_NOT_SUPPORTED;
}

extern "C" sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface,
                                         sl_net_profile_id_t profile_id) {
  (void)interface;
  (void)profile_id;
  return SL_STATUS_NOT_SUPPORTED;
}

extern "C" sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface) {
  (void)interface;
  return SL_STATUS_NOT_SUPPORTED;
}

// Buffer layout: an SL_SI91X_RX_DESCRIPTOR_SIZE-byte descriptor whose first two bytes give the
// frame length, then the frame. Every path returns SL_STATUS_OK, dropping frames it cannot use.
extern "C" sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                                        sl_wifi_buffer_t* buffer) {
  (void)interface;
  qoro_check(instance != nullptr && buffer != nullptr);
  uint16_t available = 0;
  const auto* packet =
      static_cast<const uint8_t*>(sl_si91x_host_get_buffer_data(buffer, 0, &available));
  if (packet == nullptr || available < SL_SI91X_RX_DESCRIPTOR_SIZE + kMinFrame) {
    QORO_LOG_E(TAG, "Dropping a received buffer of %u bytes", available);
    return SL_STATUS_OK;
  }
  uint16_t length;
  // memcpy reads the length without assuming alignment, in native byte order.
  memcpy(&length, packet, sizeof(length));
  if (length < kMinFrame) {
    // A 42-byte frame becomes 60. The buffer check above guarantees those bytes are present.
    length = kMinFrame;
  }
  // With 1000 bytes available, the frame may be at most 1000 minus the descriptor size. The
  // subtraction cannot go below 60, given the check at the top.
  if (length > kMaxFrame || length > available - SL_SI91X_RX_DESCRIPTOR_SIZE) {
    QORO_LOG_E(TAG, "Dropping a received frame of %u bytes", length);
    return SL_STATUS_OK;
  }
  const uint8_t* frame = packet + SL_SI91X_RX_DESCRIPTOR_SIZE;
  // The EtherType is big-endian on the wire.
  const uint16_t ether_type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
  if (ether_type == kEtherTypeIpv6) {
    wifi_net_tcpip_input(frame, length);
    return SL_STATUS_OK;
  }
  // Blocks the SDK receive thread until the whole frame is queued on channel 2.
  qoro_check(intercom_tx(instance->intercom, IntercomChannelWifiData, frame, length,
                         QoroWaitForever) == length);
  return SL_STATUS_OK;
}
