// One QUIC connection carrying relay frames in DATAGRAM frames, as a protocol
// core without I/O: UDP payloads and `now` go in (Read, OnExpiry), UDP
// payloads come out (Write into a PacketOut), Expiry says when to call again.
// Frames to send and frames received cross to other threads through a
// DatagramPipe. The client transport and the test relay's listener both run
// it; each session is owned by one I/O thread and every call happens there
// (the QUIC and TLS libraries lock nothing).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>

#include "agent/relaylink/transport/datagram_pipe.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::relaylink::transport::detail {

inline constexpr char kALPN[] = "vl-quic";
inline constexpr size_t kMaxPacket = 1452;  // the initial and largest UDP payload we send

// QUIC settings of a relay connection.
struct QuicTimings {
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(30);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(240);
  // Client only: after pathCheck without a packet from the relay the client
  // sends a PING (the keep-alive is never longer), and again every fifth of
  // pathSilence, so that one lost PING or answer on a lossy path does not
  // end the session; once pathSilence more has passed with still nothing,
  // the path is taken for dead and the session ends. A NAT that forgot its
  // mapping sends the relay's packets nowhere; without this the agent would
  // hear of it only from the relay heartbeat's watchdog, up to 35 s later.
  // Zero turns the check off.
  std::chrono::nanoseconds pathCheck = std::chrono::seconds(5);
  std::chrono::nanoseconds pathSilence = std::chrono::seconds(5);
};

// Monotonic nanoseconds, the clock of every QUIC timestamp.
uint64_t QuicNow();

// Leaves the don't-fragment bit off the socket's packets (IPv4: a hop with
// a smaller MTU fragments them; IPv6: the system fragments what exceeds the
// route's MTU), since the sessions send full-size packets before path-MTU
// discovery has confirmed them. Best effort.
void AllowFragments(int fd, bool v4);

// UDP payloads written by one send round, sent with one system call. One
// PacketOut serves one socket.
struct PacketOut {
  static constexpr size_t kCap = 64;
  alignas(64) std::array<std::array<uint8_t, kMaxPacket>, kCap> buf;
  std::array<size_t, kCap> len{};
  size_t n = 0;
  // The socket takes runs of same-size packets as one segmented send
  // (UDP_SEGMENT); cleared for good once it refuses one.
  bool segment = true;
  bool Full() const { return n == kCap; }
  uint8_t* Next() { return buf[n].data(); }
  void Commit(size_t bytes) { len[n++] = bytes; }
};

// Sends out's packets from index `from` on to `to` (sendmmsg) and empties
// out. Consecutive packets of one size (the last of them perhaps shorter)
// leave as one segmented message while out.segment holds: the system builds
// the datagrams, which the receiver reads one by one as before. Packets the
// socket cannot take now are lost, as on the network.
void SendPackets(int fd, const sockaddr_storage& to, PacketOut& out, size_t from = 0);
bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b);

// Receive buffers for one batch of UDP payloads. Each of the kCap slots
// holds one datagram; a socket that coalesces (EnableCoalescing) reads
// instead into kCoalescedReads slots of 64 KiB, each a run of same-size
// datagrams from one sender, allocated when coalescing is turned on.
struct PacketIn {
  static constexpr size_t kCap = 32;
  static constexpr size_t kBufSize = 2048;
  static constexpr size_t kCoalescedReads = 8;
  static constexpr size_t kCoalescedSize = 65536;  // the most a coalesced read holds
  // Datagrams one ReceivePackets call hands on before sending gets its turn.
  static constexpr size_t kBudget = 8 * kCap;
  std::array<std::array<uint8_t, kBufSize>, kCap> buf;
  std::unique_ptr<uint8_t[]> coalesced;  // kCoalescedReads * kCoalescedSize, or none
};

// Asks the system to hand fd's datagrams over in runs of same-size packets
// (UDP_GRO), read through `in`. False, and `in` left reading datagram by
// datagram, when it cannot.
bool EnableCoalescing(int fd, PacketIn& in);

// The segment size in a read's control data (0: the read is one datagram).
size_t CoalescedSegment(const msghdr& h);

// Calls fn(datagram) for each datagram of a read of `data`: runs of
// `segment` bytes, the last perhaps shorter; the whole read when segment is
// 0. A truncated read (the buffer was too small) yields only its whole
// segments: its cut tail, or a cut single datagram, is not QUIC we can read.
template <class Fn>
void SplitCoalesced(std::span<const uint8_t> data, size_t segment, bool truncated, Fn&& fn) {
  if (segment == 0) {
    if (!truncated) fn(data);
    return;
  }
  for (size_t off = 0; off < data.size(); off += segment) {
    size_t len = std::min(segment, data.size() - off);
    if (truncated && len < segment) return;
    fn(data.subspan(off, len));
  }
}

// Reads what `fd` holds without blocking, a batch at a time (recvmmsg), and
// calls fn(payload, from, fromLen, now) for every whole datagram, split out
// of coalesced reads (SplitCoalesced); `now` is QuicNow() after its batch
// arrived. Stops after PacketIn::kBudget datagrams, so that sending gets its
// turn on a busy socket; true when it stopped there, with the socket perhaps
// not yet drained.
template <class Fn>
bool ReceivePackets(int fd, PacketIn& in, Fn&& fn) {
  const bool co = in.coalesced != nullptr;
  const size_t reads = co ? PacketIn::kCoalescedReads : PacketIn::kCap;
  mmsghdr msgs[PacketIn::kCap];
  iovec iov[PacketIn::kCap];
  sockaddr_storage from[PacketIn::kCap];
  alignas(cmsghdr) char control[PacketIn::kCoalescedReads][CMSG_SPACE(sizeof(int))];
  size_t delivered = 0;
  while (delivered < PacketIn::kBudget) {
    for (size_t k = 0; k < reads; ++k) {
      iov[k] = co ? iovec{in.coalesced.get() + k * PacketIn::kCoalescedSize, PacketIn::kCoalescedSize}
                  : iovec{in.buf[k].data(), PacketIn::kBufSize};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = &from[k];
      msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      if (co) {
        msgs[k].msg_hdr.msg_control = control[k];
        msgs[k].msg_hdr.msg_controllen = sizeof control[k];
      }
    }
    int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(reads), MSG_DONTWAIT, nullptr);
    if (n <= 0) return false;
    uint64_t now = QuicNow();
    for (int k = 0; k < n; ++k) {
      const msghdr& h = msgs[k].msg_hdr;
      std::span<const uint8_t> data(static_cast<const uint8_t*>(iov[k].iov_base), msgs[k].msg_len);
      SplitCoalesced(data, co ? CoalescedSegment(h) : 0, (h.msg_flags & MSG_TRUNC) != 0,
                     [&](std::span<const uint8_t> p) {
                       ++delivered;
                       fn(p, from[k], h.msg_namelen, now);
                     });
    }
    if (static_cast<size_t>(n) < reads) return false;
  }
  return true;
}

// The server's map from connection ids to sessions.
class CidRegistry {
 public:
  virtual ~CidRegistry() = default;
  virtual void AddCid(const ngtcp2_cid& cid, class QuicSession* s) = 0;
  virtual void RemoveCid(const ngtcp2_cid& cid) = 0;
};

// Shared server TLS settings: certificate and key, loaded once.
class ServerCredentials {
 public:
  static Result<std::unique_ptr<ServerCredentials>> New(const std::string& certPem, const std::string& keyPem);
  ~ServerCredentials();
  gnutls_certificate_credentials_t Get() const { return cred_; }

 private:
  ServerCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

class QuicSession {
 public:
  struct ClientConfig {
    AddrPort local;           // the socket's address, as every read passes it
    AddrPort remote;          // the relay
    std::string serverName;   // TLS server name; empty for an IP address
    std::string verifyHost;   // name or IP text the certificate must carry
    std::string rootsPem;     // trusted roots
    QuicTimings timings;
  };
  static Result<std::unique_ptr<QuicSession>> NewClient(const ClientConfig& cfg, std::shared_ptr<DatagramPipe> pipe);

  struct ServerConfig {
    AddrPort local;
    AddrPort remote;
    const ServerCredentials* cred = nullptr;
    const std::array<uint8_t, 32>* resetSecret = nullptr;
    CidRegistry* cids = nullptr;
    QuicTimings timings;
  };
  // For the first Initial of a client (hd from ngtcp2_accept).
  static Result<std::unique_ptr<QuicSession>> NewServer(const ServerConfig& cfg, const ngtcp2_pkt_hd& hd,
                                                        std::shared_ptr<DatagramPipe> pipe);
  ~QuicSession();
  QuicSession(const QuicSession&) = delete;
  QuicSession& operator=(const QuicSession&) = delete;

  // Feeds one UDP payload that came from `from`. A client reads only what
  // its relay sent; a server takes a confirmed connection's packets from
  // any address, and the library validates a new one and moves the
  // connection there (a NAT that mapped the device anew).
  void Read(const uint8_t* data, size_t len, const sockaddr_storage& from, uint64_t now);
  // Handles the timer when Expiry has passed.
  void OnExpiry(uint64_t now);
  // Fills `out` with what is to be sent (ACKs, handshake, queued frames, a
  // close once asked for), all of it for SendTo(). True when `out` filled up,
  // or the next packet goes elsewhere, and there is more: send it and call
  // again.
  bool Write(PacketOut& out, uint64_t now);
  // Where the packets of the last Write go: the remote address, or the new
  // one of a server whose client moved.
  const sockaddr_storage& SendTo() const { return sendTo_; }
  // When to call OnExpiry (UINT64_MAX: never).
  uint64_t Expiry() const;

  bool HandshakeDone() const { return handshakeDone_; }
  // Ended: the session is gone; its error is in the pipe.
  bool Ended() const { return ended_; }
  const AddrPort& Remote() const { return remoteAP_; }
  const AddrPort& Local() const { return localAP_; }
  DatagramPipe& Pipe() { return *pipe_; }
  // Frames that could not be sent and were dropped (logged as they count).
  uint64_t DroppedFrames() const { return droppedFrames_; }

 private:
  QuicSession(std::shared_ptr<DatagramPipe> pipe, const AddrPort& local, const AddrPort& remote);
  Result<void> setupTls(bool server, const ClientConfig* client, const ServerConfig* srv);
  void end(Error err);
  // Remembers why the session must close; the next Write sends the close.
  void fail(int liberr, Error err);
  void dropFrame(size_t size, std::string_view why);
  void writeClose(PacketOut& out, size_t before, uint64_t now);
  // Keeps the packet just written at out.Next() (n bytes, for ps's remote)
  // when it goes where the round's others go; otherwise moves it aside for
  // the next round and returns false.
  bool commit(PacketOut& out, size_t before, size_t n, const ngtcp2_path_storage& ps);
  Error peerCloseError();
  // The keep-alive period for the session's state.
  void setKeepAlive();

  static int onHandshakeCompleted(ngtcp2_conn* conn, void* self);
  static int onRecvDatagram(ngtcp2_conn* conn, uint32_t flags, const uint8_t* data, size_t len, void* self);
  static int onNewConnectionID(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* self);
  static int onRemoveConnectionID(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* self);
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);

  std::shared_ptr<DatagramPipe> pipe_;
  AddrPort localAP_, remoteAP_;
  sockaddr_storage localSa_{}, remoteSa_{};
  sockaddr_storage sendTo_{};
  // A packet for another address than the last round's, sent next round.
  std::unique_ptr<std::array<uint8_t, kMaxPacket>> held_;
  size_t heldLen_ = 0;
  sockaddr_storage heldTo_{};
  // Client: the last packet read from the relay, and how long the path may
  // stay silent (0: no limit). From checkAfter_ of silence on, the session
  // PINGs every probeEvery_ (probing_) instead of at the keep-alive period.
  uint64_t lastRx_ = 0;
  uint64_t silenceLimit_ = 0;
  uint64_t checkAfter_ = 0;
  uint64_t probeEvery_ = 0;
  uint64_t keepAlive_ = 0;
  bool probing_ = false;
  // Frames wait for room in the congestion window: the keep-alive is at
  // most a probe timeout (see Write).
  bool framesHeld_ = false;
  ngtcp2_path path_{};
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::string verifyHost_;  // the TLS session keeps a pointer to it
  gnutls_certificate_credentials_t ownCred_ = nullptr;  // client only
  bool server_ = false;
  CidRegistry* cids_ = nullptr;
  const std::array<uint8_t, 32>* resetSecret_ = nullptr;
  bool handshakeDone_ = false;
  bool ended_ = false;
  // A close to send on the next Write: the transport error and why.
  std::optional<std::pair<ngtcp2_connection_close_error, Error>> pendingClose_;
  std::optional<Error> callbackError_;
  uint64_t dgramID_ = 0;
  uint64_t droppedFrames_ = 0;
};

}  // namespace vl::relaylink::transport::detail
