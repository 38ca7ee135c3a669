#include "agent/relaylink/transport/quic_session.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include <cstring>

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::relaylink::transport::detail {
namespace {

// TLS 1.3 only, the ciphers QUIC defines; no middlebox compatibility mode.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1";
constexpr size_t kServerCidLen = 18;
// Large enough for any frame a 1452-byte packet can carry.
constexpr uint64_t kMaxDatagramFrame = 1500;
// The worst-case bytes a 1-RTT packet adds around one DATAGRAM frame.
constexpr size_t kDatagramOverhead = 44;
// The PINGs of a path check: an unanswered one is sent again this many times
// less one before the path counts as silent.
constexpr int kSilenceProbes = 5;
// Room in the congestion window that frames leave free (see Write).
constexpr uint64_t kProbeRoom = kMaxPacket + 64;

const Error kSessionClosed("relay closed the QUIC session");

void randomBytes(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

ngtcp2_cid randomCid(size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  randomBytes(cid.data, len);
  return cid;
}

int alpnHook(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0 || p.size != std::strlen(kALPN) ||
      std::memcmp(p.data, kALPN, p.size) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

ngtcp2_callbacks makeCallbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = onRand;
  return cb;
}

void fillSettings(ngtcp2_settings& s, uint64_t now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.max_tx_udp_payload_size = kMaxPacket;
  // Packets up to kMaxPacket from the first one, whatever path-MTU discovery
  // has confirmed so far: a tunnel's full-size packets must not wait for it,
  // and where the larger probes are lost (no ICMP) it never would. The
  // sockets leave the don't-fragment bit off, so a smaller hop fragments.
  s.no_tx_udp_payload_size_shaping = 1;
}

void fillParams(ngtcp2_transport_params& p, const QuicTimings& t) {
  ngtcp2_transport_params_default(&p);
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idleTimeout.count());
  p.max_datagram_frame_size = kMaxDatagramFrame;
}

std::string closeText(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  const char* kind = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport";
  if (reason.empty()) return fmt::format("{} error 0x{:x}", kind, e.error_code);
  return fmt::format("{} error 0x{:x}: {}", kind, e.error_code, reason);
}

}  // namespace

uint64_t QuicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(ts.tv_nsec);
}

void AllowFragments(int fd, bool v4) {
  if (v4) {
    int v = IP_PMTUDISC_DONT;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  } else {
    int v = IPV6_PMTUDISC_DONT;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
  }
}

bool EnableCoalescing(int fd, PacketIn& in) {
  int one = 1;
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) != 0) return false;
  in.coalesced = std::make_unique_for_overwrite<uint8_t[]>(PacketIn::kCoalescedReads * PacketIn::kCoalescedSize);
  return true;
}

size_t CoalescedSegment(const msghdr& h) {
  if (h.msg_controllen == 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return v > 0 ? static_cast<size_t>(v) : 0;
    }
  }
  return 0;
}

bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

void SendPackets(int fd, const sockaddr_storage& to, PacketOut& out, size_t from) {
  socklen_t tolen = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // The largest UDP payload one segmented send may carry.
  constexpr size_t kMaxSegmentedBytes = 65507;
  size_t i = from;
  while (i < out.n) {
    mmsghdr msgs[PacketOut::kCap];
    iovec iov[PacketOut::kCap];
    size_t starts[PacketOut::kCap];  // each message's first packet
    union Control {
      cmsghdr align;
      char buf[CMSG_SPACE(sizeof(uint16_t))];
    } control[PacketOut::kCap];
    size_t m = 0;
    bool segmented = false;
    for (size_t k = i; k < out.n; ++m) {
      // A run of packets of one size, the last perhaps shorter, goes as one
      // message that the system cuts into datagrams of that size.
      size_t start = k;
      size_t seg = out.len[k];
      size_t total = seg;
      iov[k - i] = {out.buf[k].data(), seg};
      ++k;
      while (out.segment && k < out.n && out.len[k] <= seg && total + out.len[k] <= kMaxSegmentedBytes) {
        iov[k - i] = {out.buf[k].data(), out.len[k]};
        total += out.len[k];
        ++k;
        if (out.len[k - 1] < seg) break;
      }
      starts[m] = start;
      msgs[m] = {};
      msgs[m].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
      msgs[m].msg_hdr.msg_namelen = tolen;
      msgs[m].msg_hdr.msg_iov = &iov[start - i];
      msgs[m].msg_hdr.msg_iovlen = k - start;
      if (k - start > 1) {
        segmented = true;
        std::memset(&control[m], 0, sizeof control[m]);
        msgs[m].msg_hdr.msg_control = control[m].buf;
        msgs[m].msg_hdr.msg_controllen = sizeof control[m].buf;
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
    }
    int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(m), MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && segmented && (errno == EIO || errno == EINVAL || errno == EMSGSIZE || errno == ENOPROTOOPT)) {
      // This socket or its path cannot segment (no checksum offload, an older
      // system, a route whose MTU is below a packet, which must fragment):
      // one datagram a message from now on.
      out.segment = false;
      continue;
    }
    // A full socket buffer (or a path error) loses the rest; QUIC's loss
    // recovery sees them as lost.
    if (sent <= 0) break;
    i = static_cast<size_t>(sent) < m ? starts[sent] : out.n;
  }
  out.n = 0;
}

// ---------------------------------------------------------------------------
// Server credentials

Result<std::unique_ptr<ServerCredentials>> ServerCredentials::New(const std::string& certPem,
                                                                  const std::string& keyPem) {
  std::unique_ptr<ServerCredentials> c(new ServerCredentials());
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv != 0) {
    return Fail(fmt::format("allocate TLS credentials: {}", gnutls_strerror(rv)));
  }
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(certPem.data())),
                      static_cast<unsigned>(certPem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                     static_cast<unsigned>(keyPem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(c->cred_, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0) {
    return Fail(fmt::format("load TLS certificate and key: {}", gnutls_strerror(rv)));
  }
  return c;
}

ServerCredentials::~ServerCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// ---------------------------------------------------------------------------
// Session

QuicSession::QuicSession(std::shared_ptr<DatagramPipe> pipe, const AddrPort& local, const AddrPort& remote)
    : pipe_(std::move(pipe)), localAP_(local), remoteAP_(remote) {
  socklen_t ll = ToSockaddr(local, localSa_, remote.Addr().Is4() ? AF_INET : AF_INET6);
  socklen_t rl = ToSockaddr(remote, remoteSa_, remote.Addr().Is4() ? AF_INET : AF_INET6);
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&localSa_);
  path_.local.addrlen = ll;
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remoteSa_);
  path_.remote.addrlen = rl;
  ref_.get_conn = getConn;
  ref_.user_data = this;
  sendTo_ = remoteSa_;
}

QuicSession::~QuicSession() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
  if (ownCred_ != nullptr) gnutls_certificate_free_credentials(ownCred_);
  // A server's registry forgets this session's ids itself when it deletes it.
}

ngtcp2_conn* QuicSession::getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicSession*>(ref->user_data)->conn_;
}

Result<std::unique_ptr<QuicSession>> QuicSession::NewClient(const ClientConfig& cfg,
                                                            std::shared_ptr<DatagramPipe> pipe) {
  std::unique_ptr<QuicSession> s(new QuicSession(std::move(pipe), cfg.local, cfg.remote));
  uint64_t now = QuicNow();
  ngtcp2_callbacks cb = makeCallbacks(false);
  cb.handshake_completed = onHandshakeCompleted;
  cb.recv_datagram = onRecvDatagram;
  cb.get_new_connection_id = onNewConnectionID;
  ngtcp2_settings settings;
  fillSettings(settings, now);
  ngtcp2_transport_params params;
  fillParams(params, cfg.timings);
  ngtcp2_cid dcid = randomCid(18);
  ngtcp2_cid scid = randomCid(18);
  int rv = ngtcp2_conn_client_new(&s->conn_, &dcid, &scid, &s->path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, s.get());
  if (rv != 0) return Fail(fmt::format("create QUIC connection: {}", ngtcp2_strerror(rv)));
  auto keepAlive = cfg.timings.keepAlive;
  if (cfg.timings.pathCheck.count() > 0) {
    keepAlive = std::min(keepAlive, cfg.timings.pathCheck);
    s->silenceLimit_ = static_cast<uint64_t>((cfg.timings.pathCheck + cfg.timings.pathSilence).count());
    s->checkAfter_ = static_cast<uint64_t>(cfg.timings.pathCheck.count());
    s->probeEvery_ = static_cast<uint64_t>(
        std::max<std::chrono::nanoseconds>(cfg.timings.pathSilence / kSilenceProbes, std::chrono::milliseconds(1))
            .count());
  }
  s->lastRx_ = now;
  s->keepAlive_ = static_cast<uint64_t>(keepAlive.count());
  ngtcp2_conn_set_keep_alive_timeout(s->conn_, s->keepAlive_);
  if (auto r = s->setupTls(false, &cfg, nullptr); !r) return Fail(r.error());
  return s;
}

Result<std::unique_ptr<QuicSession>> QuicSession::NewServer(const ServerConfig& cfg, const ngtcp2_pkt_hd& hd,
                                                            std::shared_ptr<DatagramPipe> pipe) {
  std::unique_ptr<QuicSession> s(new QuicSession(std::move(pipe), cfg.local, cfg.remote));
  s->server_ = true;
  s->cids_ = cfg.cids;
  s->resetSecret_ = cfg.resetSecret;
  uint64_t now = QuicNow();
  ngtcp2_callbacks cb = makeCallbacks(true);
  cb.handshake_completed = onHandshakeCompleted;
  cb.recv_datagram = onRecvDatagram;
  cb.get_new_connection_id = onNewConnectionID;
  cb.remove_connection_id = onRemoveConnectionID;
  ngtcp2_settings settings;
  fillSettings(settings, now);
  ngtcp2_transport_params params;
  fillParams(params, cfg.timings);
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid = randomCid(kServerCidLen);
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, cfg.resetSecret->data(),
                                               cfg.resetSecret->size(), &scid);
  int rv = ngtcp2_conn_server_new(&s->conn_, &hd.scid, &scid, &s->path_, hd.version, &cb, &settings, &params,
                                  nullptr, s.get());
  if (rv != 0) return Fail(fmt::format("create QUIC connection: {}", ngtcp2_strerror(rv)));
  s->keepAlive_ = static_cast<uint64_t>(cfg.timings.keepAlive.count());
  ngtcp2_conn_set_keep_alive_timeout(s->conn_, s->keepAlive_);
  if (auto r = s->setupTls(true, nullptr, &cfg); !r) return Fail(r.error());
  cfg.cids->AddCid(scid, s.get());
  cfg.cids->AddCid(hd.dcid, s.get());
  return s;
}

Result<void> QuicSession::setupTls(bool server, const ClientConfig* client, const ServerConfig* srv) {
  auto tlsErr = [](std::string_view what, int rv) {
    return Fail(fmt::format("{}: {}", what, gnutls_strerror(rv)));
  };
  gnutls_certificate_credentials_t cred;
  if (server) {
    cred = srv->cred->Get();
  } else {
    if (int rv = gnutls_certificate_allocate_credentials(&ownCred_); rv != 0) {
      return tlsErr("allocate TLS credentials", rv);
    }
    gnutls_datum_t roots{reinterpret_cast<unsigned char*>(const_cast<char*>(client->rootsPem.data())),
                         static_cast<unsigned>(client->rootsPem.size())};
    int n = gnutls_certificate_set_x509_trust_mem(ownCred_, &roots, GNUTLS_X509_FMT_PEM);
    if (n <= 0) return Fail(Error("no usable root certificates"));
    cred = ownCred_;
  }
  if (int rv = gnutls_init(&tls_, server ? GNUTLS_SERVER : GNUTLS_CLIENT); rv != 0) return tlsErr("TLS init", rv);
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0) return tlsErr("TLS priority", rv);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                  : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return Fail(Error("configure the TLS session for QUIC"));
  gnutls_session_set_ptr(tls_, &ref_);
  if (int r = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred); r != 0) return tlsErr("TLS credentials", r);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN)),
                      static_cast<unsigned>(std::strlen(kALPN))};
  if (int r = gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY); r != 0) return tlsErr("ALPN", r);
  if (server) {
    // MANDATORY alone lets a client that offers no protocol at all through.
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpnHook);
  } else {
    if (!client->serverName.empty()) {
      if (int r = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, client->serverName.data(), client->serverName.size());
          r != 0) {
        return tlsErr("TLS server name", r);
      }
    }
    // The handshake itself fails on a certificate that does not chain to the
    // roots or does not name the host (an IP address is matched against the
    // certificate's IP addresses).
    verifyHost_ = client->verifyHost;
    gnutls_session_set_verify_cert(tls_, verifyHost_.c_str(), 0);
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

int QuicSession::onHandshakeCompleted(ngtcp2_conn*, void* self) {
  auto* s = static_cast<QuicSession*>(self);
  if (!s->server_) {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(s->tls_, &p) != 0 || p.size != std::strlen(kALPN) ||
        std::memcmp(p.data, kALPN, p.size) != 0) {
      s->callbackError_ = Error("relay did not agree on the application protocol vl-quic");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  s->handshakeDone_ = true;
  s->pipe_->MarkOpen();
  return 0;
}

int QuicSession::onRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* self) {
  static_cast<QuicSession*>(self)->pipe_->Deliver({data, len});
  return 0;
}

int QuicSession::onNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* self) {
  auto* s = static_cast<QuicSession*>(self);
  *cid = randomCid(cidlen);
  if (s->server_) {
    ngtcp2_crypto_generate_stateless_reset_token(token, s->resetSecret_->data(), s->resetSecret_->size(), cid);
    s->cids_->AddCid(*cid, s);
  } else {
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  return 0;
}

int QuicSession::onRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* self) {
  auto* s = static_cast<QuicSession*>(self);
  if (s->cids_ != nullptr) s->cids_->RemoveCid(*cid);
  return 0;
}

void QuicSession::end(Error err) {
  if (ended_) return;
  ended_ = true;
  pipe_->MarkClosed(std::move(err));
}

void QuicSession::fail(int liberr, Error err) {
  if (pendingClose_ || ended_) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
  }
  pendingClose_.emplace(e, std::move(err));
}

Error QuicSession::peerCloseError() {
  ngtcp2_connection_close_error e;
  ngtcp2_conn_get_connection_close_error(conn_, &e);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && e.error_code == 0) return kSessionClosed;
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && e.error_code > 0x100 && e.error_code < 0x200) {
    auto alert = static_cast<gnutls_alert_description_t>(e.error_code - 0x100);
    const char* name = gnutls_alert_get_strname(alert);
    return Error(fmt::format("QUIC connection closed by the peer: TLS alert {}", name ? name : "unknown"));
  }
  return Error(fmt::format("QUIC connection closed by the peer: {}", closeText(e)));
}

void QuicSession::Read(const uint8_t* data, size_t len, const sockaddr_storage& from, uint64_t now) {
  if (ended_ || pendingClose_) return;
  ngtcp2_path path = path_;
  if (server_) {
    // The packet's own path: from another address, the library starts
    // validating it (and drops it while the handshake runs).
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&from));
    path.remote.addrlen = from.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
  int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, data, len, now);
  if (rv == 0) {
    lastRx_ = now;
    if (probing_) {
      probing_ = false;
      setKeepAlive();
    }
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      end(peerCloseError());
      return;
    case NGTCP2_ERR_CLOSING:
    case NGTCP2_ERR_DROP_CONN:
      end(kSessionClosed);
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::string why;
      if (!server_) {
        unsigned status = gnutls_session_get_verify_cert_status(tls_);
        gnutls_datum_t out{};
        if (status != 0 &&
            gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
          why = fmt::format(": {}", std::string_view(reinterpret_cast<const char*>(out.data), out.size));
          gnutls_free(out.data);
        }
      }
      const char* alert = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_)));
      fail(rv, Error(fmt::format("QUIC handshake failed: TLS alert {}{}", alert ? alert : "unknown", why)));
      return;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
      fail(rv, callbackError_ ? *callbackError_ : Error("QUIC connection failed: callback failure"));
      return;
    default:
      fail(rv, Error(fmt::format("QUIC connection failed: {}", ngtcp2_strerror(rv))));
  }
}

void QuicSession::OnExpiry(uint64_t now) {
  if (ended_ || pendingClose_) return;
  if (handshakeDone_ && silenceLimit_ != 0 && now >= lastRx_ + silenceLimit_) {
    // Our PINGs went unanswered: the relay cannot reach us (or we it). The
    // close goes out in case the relay still hears us.
    auto silent = std::chrono::nanoseconds(now - lastRx_);
    fail(0, Error(fmt::format("relay QUIC path went silent: nothing from the relay for {}",
                              FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(silent)))));
    return;
  }
  if (handshakeDone_ && silenceLimit_ != 0 && !probing_ && now >= lastRx_ + checkAfter_) {
    // The check begins: a PING every probeEvery_ (the first at once, unless
    // the agent sent something within that time) until the relay answers.
    probing_ = true;
    setKeepAlive();
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end(Error("QUIC connection timed out: no recent network activity"));
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end(Error("QUIC handshake timed out"));
  } else {
    fail(rv, Error(fmt::format("QUIC connection failed: {}", ngtcp2_strerror(rv))));
  }
}

uint64_t QuicSession::Expiry() const {
  if (ended_) return UINT64_MAX;
  if (pendingClose_) return 0;
  uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  if (handshakeDone_ && silenceLimit_ != 0) {
    expiry = std::min(expiry, lastRx_ + (probing_ ? silenceLimit_ : checkAfter_));
  }
  return expiry;
}

void QuicSession::setKeepAlive() {
  uint64_t t = probing_ ? probeEvery_ : keepAlive_;
  if (framesHeld_) {
    const uint64_t pto = std::max<uint64_t>(ngtcp2_conn_get_pto(conn_), NGTCP2_MILLISECONDS);
    t = t == 0 ? pto : std::min(t, pto);
  }
  ngtcp2_conn_set_keep_alive_timeout(conn_, t);
}

void QuicSession::writeClose(PacketOut& out, size_t before, uint64_t now) {
  if (!out.Full()) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, out.Next(), kMaxPacket,
                                                        &pendingClose_->first, now);
    if (n > 0) (void)commit(out, before, static_cast<size_t>(n), ps);
  }
  // The peer learns of the close from this one packet; a lost one ends the
  // relay's side by its idle timeout. Nothing here waits for the closing
  // period.
  Error err = std::move(pendingClose_->second);
  pendingClose_.reset();
  end(std::move(err));
}

void QuicSession::dropFrame(size_t size, std::string_view why) {
  // Logged when the count reaches a power of two: a steady cause does not
  // flood the log.
  const uint64_t n = ++droppedFrames_;
  if ((n & (n - 1)) == 0) {
    logging::Warn("relay QUIC frame of {} bytes dropped ({}); {} dropped so far", size, why, n);
  }
}

bool QuicSession::commit(PacketOut& out, size_t before, size_t n, const ngtcp2_path_storage& ps) {
  sockaddr_storage to{};
  std::memcpy(&to, ps.path.remote.addr, std::min<size_t>(ps.path.remote.addrlen, sizeof to));
  if (out.n == before) {
    sendTo_ = to;
  } else if (!SameAddr(to, sendTo_)) {
    if (!held_) held_ = std::make_unique<std::array<uint8_t, kMaxPacket>>();
    std::memcpy(held_->data(), out.Next(), n);
    heldLen_ = n;
    heldTo_ = to;
    return false;
  }
  out.Commit(n);
  return true;
}

bool QuicSession::Write(PacketOut& out, uint64_t now) {
  const size_t before = out.n;
  if (heldLen_ != 0) {
    // Last round's packet for the other address leads this round.
    std::memcpy(out.Next(), held_->data(), heldLen_);
    out.Commit(heldLen_);
    sendTo_ = heldTo_;
    heldLen_ = 0;
  }
  if (ended_) return false;
  if (pendingClose_) {
    writeClose(out, before, now);
    return heldLen_ != 0;
  }

  DatagramPipe::Batch batch = handshakeDone_ ? pipe_->Peek() : DatagramPipe::Batch{};
  uint64_t pos = batch.first;  // the next queued frame to send
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  bool more = false;
  bool held = false;  // frames waited for room in the window
  while (true) {
    if (out.Full()) {
      more = true;
      break;
    }
    ngtcp2_ssize n;
    if (handshakeDone_ && pos == batch.end && pos != batch.first) {
      // Writers may have queued more while this round ran: they did not wake
      // us (the queue was not empty), so look again before closing the packet.
      pipe_->Consume(pos);
      batch = pipe_->Peek();
      pos = batch.first;
    }
    // Frames leave room in the congestion window for a PING: this library
    // version arms no loss timer for packets that carry only DATAGRAM
    // frames, so when all of a full window is lost nothing is ever declared
    // lost, and a window the frames had filled would stay full for good.
    // The PING, which goes when frames have waited a probe timeout for
    // room, has the peer acknowledge a later packet, and the ones before it
    // are found lost.
    bool room = !handshakeDone_ || ngtcp2_conn_get_cwnd_left(conn_) >= kProbeRoom;
    if (pos != batch.end && !room) held = true;
    if (pos != batch.end && room) {
      uint64_t next = pos;
      std::span<const uint8_t> frame = pipe_->SendFrame(next);
      if (frame.size() + kDatagramOverhead > kMaxPacket) {
        // Never fits a packet: sending it would stall every frame behind it.
        pos = next;
        dropFrame(frame.size(), "larger than a packet");
        continue;
      }
      ngtcp2_vec v{const_cast<uint8_t*>(frame.data()), frame.size()};
      int accepted = 0;
      // Several small frames share a packet: with the MORE flag the library
      // asks for the next one while the packet has room.
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, nullptr, out.Next(), kMaxPacket, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgramID_++, &v, frame.empty() ? 0 : 1, now);
      if (accepted != 0) pos = next;
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        // This frame, not the session: over the relay's frame limit, or
        // datagrams not (yet) allowed. Dropped; the next one may go.
        if (accepted == 0) pos = next;
        dropFrame(frame.size(), ngtcp2_strerror(static_cast<int>(n)));
        continue;
      }
      if (n < 0) {
        fail(static_cast<int>(n), Error(fmt::format("QUIC connection failed: {}", ngtcp2_strerror(static_cast<int>(n)))));
        break;
      }
      if (n == 0) break;  // congestion window or pacing: the timer or an ACK resumes
      if (!commit(out, before, static_cast<size_t>(n), ps)) {
        more = true;
        break;
      }
      continue;
    }
    n = ngtcp2_conn_write_pkt(conn_, &ps.path, nullptr, out.Next(), kMaxPacket, now);
    if (n < 0) {
      fail(static_cast<int>(n), Error(fmt::format("QUIC connection failed: {}", ngtcp2_strerror(static_cast<int>(n)))));
      break;
    }
    if (n == 0) break;
    if (!commit(out, before, static_cast<size_t>(n), ps)) {
      more = true;
      break;
    }
  }
  if (pos != batch.first) pipe_->Consume(pos);
  if (held != framesHeld_) {
    framesHeld_ = held;
    setKeepAlive();
  }
  if (out.n != before) {
    // Until the first RTT sample this library version paces by its 333 ms
    // initial estimate and holds the packets after the first flight back for
    // about 20 ms; pacing starts with the first sample.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (st.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  }
  if (!more && !pendingClose_ && pipe_->CloseRequested() && !out.Full()) {
    // Frames queued before the close went out above as far as the
    // congestion window allowed; the close follows them.
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    static constexpr char kReason[] = "normal closure";
    ngtcp2_connection_close_error_set_application_error(&e, 0, reinterpret_cast<const uint8_t*>(kReason),
                                                        sizeof kReason - 1);
    pendingClose_.emplace(e, kSessionClosed);
  }
  if (pendingClose_) {
    if (more) return true;  // the close follows the packets waiting
    writeClose(out, before, now);
    return heldLen_ != 0;
  }
  // More queued frames than one round took: go again unless blocked.
  return more;
}

}  // namespace vl::relaylink::transport::detail
