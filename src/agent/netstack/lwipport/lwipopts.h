/* The options lwIP is compiled with for the user-space stack: the raw API
   only, driven from the stack's one loop thread (no OS layer), IPv4 over an
   IP-level interface, and TCP buffers sized for a round trip through the
   tunnel on a LAN. */
#ifndef VL_LWIPPORT_LWIPOPTS_H
#define VL_LWIPPORT_LWIPOPTS_H

/* One thread calls into the stack: no locking, no threads of its own. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0

/* Memory comes from the C library; pools have no fixed counts. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

/* IPv4 over the tunnel: no link layer, no loopback interface (the stack
   refuses its own and loopback addresses before they reach it). */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_IGMP 0
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
/* Fragments waiting for the rest of their datagram, over all datagrams. */
#define IP_REASS_MAX_PBUFS 10

#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_CHECKSUM_ON_COPY 1
/* The Internet checksum over 8 bytes a step (the stack's port, loop.cpp):
   every segment sent and received is summed once, and lwIP's own routine
   takes 2 bytes a step. */
#define LWIP_CHKSUM vl_lwip_chksum
#ifdef __cplusplus
extern "C"
#endif
unsigned short vl_lwip_chksum(const void *data, int len);
#define LWIP_STATS 0

/* TCP. One connection keeps a window of data in flight: at 2-3 Gbit/s and
   a round trip of 2-3 ms through the tunnel that is 0.5-1 MiB, where a
   64 KiB window holds a connection to a fraction of the path. The receive
   window is announced with window scaling (a shift of 5 carries up to
   2 MiB), and segments that arrive after a gap are told to the sender with
   selective acknowledgements, so that it resends only what is missing. The
   send buffer is half that. The link refuses a packet it has no room for
   (WireGuard's queue of 128 packets per peer) rather than dropping it, and
   TCP sends it again at its next output; a larger buffer only queued more
   further on and did worse on a loaded machine: as a sender this stack
   does not use selective acknowledgements, and a loss costs it a round
   trip per segment. The segment queue holds a send buffer of small
   writes. */
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define LWIP_TCP_SACK_OUT 1
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (512 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
/* Segments that arrive after a gap wait for it, at most half a window of
   them: held per connection outside the unread budget, they are bounded
   here. The bytes alone do not bound the count: a window of tiny segments
   would be hundreds of thousands of allocations. */
#define TCP_OOSEQ_MAX_BYTES (TCP_WND / 2)
#define TCP_OOSEQ_MAX_PBUFS (TCP_WND / TCP_MSS)
/* Used by the sequential API only; below the limit lwIP checks it against. */
#define TCP_SNDLOWAT (16 * TCP_MSS)

#endif
