/// The firmware's configuration of lwIP: an IPv6-only stack with its own TCP/IP thread
/// ("LwipWorker"), core locking for callers on other threads, and the pool sizes of the
/// co-processor's memory budget.
#pragma once

#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0

#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 2048
#define TCPIP_THREAD_PRIO 16
#define TCPIP_MBOX_SIZE 6
#define DEFAULT_RAW_RECVMBOX_SIZE 6
#define DEFAULT_UDP_RECVMBOX_SIZE 6
#define DEFAULT_TCP_RECVMBOX_SIZE 6
#define DEFAULT_ACCEPTMBOX_SIZE 6

// IPv6 only.
#define LWIP_IPV4 0
#define LWIP_ARP 0
#define LWIP_IPV6 1
#define LWIP_ETHERNET 1
#define LWIP_IPV6_NUM_ADDRESSES 5
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_ND6_QUEUEING 1
#define MEMP_NUM_ND6_QUEUE 20
#define MEMP_NUM_MLD6_GROUP 4
#define LWIP_ICMP6 1
#define LWIP_IPV6_DHCP6 0

// Buffers and control blocks.
#define MEM_ALIGNMENT 4
#define MEM_SIZE (16 * 1024)
#define PBUF_POOL_SIZE 64
#define PBUF_POOL_BUFSIZE 1500
#define MEMP_NUM_UDP_PCB 6
#define MEMP_NUM_TCP_PCB 5
#define MEMP_NUM_TCP_PCB_LISTEN 8
#define MEMP_NUM_TCPIP_MSG_INPKT 8
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_RAW 1

// Interface hooks the Wi-Fi interface uses.
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_API 0

// Only the raw and callback APIs; applications call lwIP under the core lock.
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_STATS 0
#define LWIP_DNS 0

#define LWIP_RAND() ((u32_t)lwip_glue_random())
#ifdef __cplusplus
extern "C" {
#endif
unsigned int lwip_glue_random(void);
#ifdef __cplusplus
}
#endif
