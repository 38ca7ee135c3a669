/*
 * Logs devices in by a signed token and passes frames between them by device id. A connection
 * enters through Accept, and its frames reach onFrame from the connection's own loop or from
 * serve; the first must be a login, and once onFrame returns false, end takes the device out. mu_
 * guards the connection list, the online map, the watcher sets and the counters. Targets are
 * picked under mu_ and written to after it is released, because send takes mu_ itself to count a
 * failed write.
 */
#include "testing/relayserver/relayserver.h"

#include <charconv>
#include <cstring>

#include <sodium.h>

#include "platform/logging/logging.h"

namespace vl::relayserver {

namespace rw = relaywire;

namespace {

std::array<uint8_t, crypto_auth_hmacsha256_BYTES> sign(const std::string& key, std::string_view payload) {
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  return mac;
}

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

relaytoken::Token MintToken(const std::string& key, WallTime expiry) {
  relaytoken::Token t;
  t.Payload = std::to_string(unixSeconds(expiry));
  const auto mac = sign(key, t.Payload);
  // The length macro counts the terminating zero, so the 32-byte MAC needs 45 chars, and the
  // assignment to Signature can read b64 as a C string.
  char b64[sodium_base64_ENCODED_LEN(crypto_auth_hmacsha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, mac.data(), mac.size(), sodium_base64_VARIANT_ORIGINAL);
  t.Signature = b64;
  return t;
}

// Layout: byte 0 is 1, bytes 1 to 32 are the MAC, and the rest is the expiry in decimal. The MAC
// is checked before the payload is parsed, in constant time. An empty payload or one with trailing
// characters fails the parse. The expiry second itself is already too late: a token for 1000
// passes at 999 and fails at 1000.
bool VerifyToken(const std::string& key, std::span<const uint8_t> binary, WallTime now) {
  constexpr size_t kMac = crypto_auth_hmacsha256_BYTES;
  if (binary.size() < 1 + kMac || binary[0] != 1) return false;
  const std::string_view payload(reinterpret_cast<const char*>(binary.data() + 1 + kMac), binary.size() - 1 - kMac);
  const auto mac = sign(key, payload);
  if (sodium_memcmp(mac.data(), binary.data() + 1, kMac) != 0) return false;
  int64_t expiry = 0;
  auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), expiry);
  if (ec != std::errc() || end != payload.data() + payload.size()) return false;
  return unixSeconds(now) < expiry;
}

struct Server::Device {
  std::shared_ptr<relaylink::FrameConn> conn;
  rw::DeviceID id;
  bool loggedIn = false;  // under mu_
  // The thread that takes this device's frames only.
  bool first = true;
  // Kept between frames so its storage is reused; it belongs to the sender, whose frames alone
  // write it, so it needs no lock.
  std::vector<uint8_t> forward;  // a frame on its way to its target
  std::atomic<bool> ended{false};
  // Set as the last step of end; from then on Accept may take the device off conns_ and join its
  // reader.
  std::atomic<bool> done{false};
  std::atomic<uint64_t> drops{0};
  vl::Thread reader;  // for a connection without a loop of its own
};

Server::Server(ServerOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : SystemClock::Get()) {
  // heartbeatTick takes mu_ before it replaces heartbeat_, so holding mu_ here keeps an early tick
  // from racing with this assignment.
  std::lock_guard l(mu_);
  heartbeat_ = clock_.AfterFunc(opts_.heartbeatPeriod, [this] { heartbeatTick(); });
}

Server::~Server() { Stop(); }

void Server::Accept(std::unique_ptr<relaylink::FrameConn> conn) {
  auto d = std::make_shared<Device>();
  d->conn = std::move(conn);
  std::list<std::shared_ptr<Device>> finished;
  {
    std::lock_guard l(mu_);
    if (stopped_) {
      (void)d->conn->Close();
      return;
    }
    // Ended connections are reaped only when a new one arrives. They are moved out here and joined
    // below, after mu_ is released.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // Listing the device and starting its delivery or reader happen under one hold of mu_, so Stop
    // finds either no device or one whose reader is already set and can be joined.
    conns_.push_back(d);
    // Frames are taken on the connection's own loop where it has one: no
    // thread of ours, and no hand-over between threads per frame. The
    // callbacks hold the device weakly (it owns the connection that holds
    // them); Close keeps them from running once it has returned.
    std::weak_ptr<Device> weak = d;
    const bool delivers = d->conn->Deliver(
        [this, weak](std::span<const uint8_t> f) {
          auto dev = weak.lock();
          // Frames that still arrive after the device has ended are ignored.
          if (dev && !dev->ended && !onFrame(dev, f)) end(dev);
        },
        [this, weak](const Error&) {
          if (auto dev = weak.lock()) end(dev);
        });
    if (!delivers) {
      d->reader = vl::Thread("relaysrv-conn", Context::Background(), [this, d](const Context&) { serve(d); });
    }
  }
  for (auto& f : finished) f->reader.Join();
}

void Server::Stop() {
  std::list<std::shared_ptr<Device>> all;
  Timer hb;
  {
    std::lock_guard l(mu_);
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (stopped_ && conns_.empty()) return;
    stopped_ = true;
    all.swap(conns_);
    // The timer is moved out so that it is stopped without mu_, which a running tick needs to
    // finish. That tick cannot arm a new timer, since it sees stopped_.
    hb = std::move(heartbeat_);
  }
  hb.Stop();
  // Every connection is closed before the first join, so no reader is left waiting in Read while
  // another is joined.
  for (auto& d : all) {
    (void)d->conn->Write(rw::kCloseFrame);
    (void)d->conn->Close();
  }
  for (auto& d : all) d->reader.Join();
  cv_.notify_all();
}

void Server::serve(const std::shared_ptr<Device>& d) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = d->conn->Read(buf);
    if (!n || !onFrame(d, std::span<const uint8_t>(buf.data(), *n))) break;
  }
  end(d);
}

void Server::end(const std::shared_ptr<Device>& d) {
  // A read error and a refused frame can both lead here; the exchange lets the first caller
  // through and turns later ones away.
  if (d->ended.exchange(true)) return;
  leave(d);
  (void)d->conn->Close();
  d->done = true;
}

bool Server::onFrame(const std::shared_ptr<Device>& dev, std::span<const uint8_t> f) {
  Device& d = *dev;
  if (d.first) {
    d.first = false;
    return login(dev, f);
  }
  auto type = rw::FrameType(f, {rw::MsgType::Transport, rw::MsgType::Heartbeat, rw::MsgType::Close,
                                rw::MsgType::PresenceWatch, rw::MsgType::PresenceUnwatch, rw::MsgType::Login});
  // An unknown type or wrong version is skipped and the connection stays up; only a bad first
  // frame ends it.
  if (!rw::ValidateVersion(f) || !type) return true;
  if (*type == rw::MsgType::Login) {
    // The same login again (its reply may have been lost): answered again,
    // and nothing else changes. Any other login on a logged-in connection
    // is dropped.
    if (!validLogin(f) || rw::DeviceID::FromBytes(f.subspan(6)) != d.id) return true;
    {
      std::lock_guard l(mu_);
      if (!d.loggedIn) return true;
      stats_.repeatedLogins++;
    }
    sendLoginReply(d);
  } else if (*type == rw::MsgType::Transport) {
    if (f.size() < rw::kTransportHeaderSize) return true;
    const auto target = rw::DeviceID::FromBytes(f.subspan(rw::kHeaderSize));
    // The shared pointer keeps the target alive if it leaves between the lookup and the write.
    std::shared_ptr<Device> to;
    {
      std::lock_guard l(mu_);
      if (auto it = online_.find(target); it != online_.end()) {
        to = it->second;
        stats_.forwarded++;
      } else {
        stats_.unknownTarget++;
      }
    }
    if (!to) return true;
    // The receiver sees who sent it.
    d.forward.assign(f.begin(), f.end());
    // With A sending to B, the frame comes in with B's id after the header and goes out with A's;
    // the bytes after the id are unchanged.
    std::memcpy(d.forward.data() + rw::kHeaderSize, d.id.bytes.data(), rw::kDeviceIDSize);
    send(*to, d.forward);
  } else if (*type == rw::MsgType::Heartbeat) {
    std::lock_guard l(mu_);
    stats_.heartbeatAnswers++;
  } else if (*type == rw::MsgType::Close) {
    std::lock_guard l(mu_);
    stats_.closeFrames++;
    return false;
  } else {
    auto ids = rw::ReadDeviceList(f);
    if (!ids) return true;
    // Gathered under mu_ and sent after it is released. Ids that are offline get no answer now;
    // the watcher hears of them when they log in.
    std::vector<rw::DeviceID> nowOnline;
    {
      std::lock_guard l(mu_);
      for (const auto& id : *ids) {
        if (*type == rw::MsgType::PresenceWatch) {
          stats_.watches++;
          // A repeated watch is counted again but stored once, so it does not double later
          // notices.
          watchers_[id].insert(d.id);
          if (online_.contains(id)) nowOnline.push_back(id);
        } else {
          stats_.unwatches++;
          if (auto it = watchers_.find(id); it != watchers_.end()) it->second.erase(d.id);
        }
      }
    }
    if (!nowOnline.empty()) sendIDs(d, rw::MsgType::PresenceOnline, nowOnline);
  }
  return true;
}

bool Server::validLogin(std::span<const uint8_t> f) {
  const bool framed = rw::ValidateVersion(f) && rw::FrameType(f, {rw::MsgType::Login}) &&
                      f.size() >= rw::kLoginHeaderSize &&
                      std::memcmp(f.data() + 2, rw::kAuthMagic.data(), rw::kAuthMagic.size()) == 0;
  return framed && VerifyToken(opts_.tokenKey, f.subspan(rw::kLoginHeaderSize), clock_.WallNow());
}

void Server::sendLoginReply(Device& d) {
  // The URL fills the rest of the frame with no terminator, so the frame's length marks its end.
  std::vector<uint8_t> reply(rw::kHeaderSize + opts_.instanceURL.size());
  reply[0] = rw::kVersion;
  reply[1] = uint8_t(rw::MsgType::LoginReply);
  std::memcpy(reply.data() + 2, opts_.instanceURL.data(), opts_.instanceURL.size());
  send(d, reply);
}

// Returning false makes the caller run end, which closes the connection. The id is set before the
// device enters online_, where other threads can find it.
bool Server::login(const std::shared_ptr<Device>& d, std::span<const uint8_t> f) {
  if (!validLogin(f)) {
    {
      std::lock_guard l(mu_);
      stats_.refusedLogins++;
    }
    logging::Warn("test relay refused a login");
    send(*d, rw::kCloseFrame);
    return false;
  }
  d->id = rw::DeviceID::FromBytes(f.subspan(6));
  std::shared_ptr<Device> replaced;
  std::vector<std::shared_ptr<Device>> watching;
  {
    std::lock_guard l(mu_);
    if (stopped_) return false;
    stats_.logins++;
    d->loggedIn = true;
    // A second connection under the same id takes over the entry. When the old one ends, leave
    // sees that the entry is no longer its own, so it sends no offline notice and keeps the
    // watches.
    if (auto it = online_.find(d->id); it != online_.end()) replaced = it->second;
    online_[d->id] = d;
    if (auto it = watchers_.find(d->id); it != watchers_.end()) {
      for (const auto& w : it->second) {
        if (auto o = online_.find(w); o != online_.end()) watching.push_back(o->second);
      }
    }
  }
  // Wakes AwaitOnline, whose condition depends on online_.
  cv_.notify_all();
  if (replaced) {
    send(*replaced, rw::kCloseFrame);
    (void)replaced->conn->Close();
  }
  sendLoginReply(*d);
  for (auto& w : watching) sendIDs(*w, rw::MsgType::PresenceOnline, {d->id});
  return true;
}

void Server::leave(const std::shared_ptr<Device>& d) {
  std::vector<std::shared_ptr<Device>> watching;
  {
    std::lock_guard l(mu_);
    // True for a connection that never logged in, which has no entry or watches to remove.
    if (!d->loggedIn) return;
    d->loggedIn = false;
    auto it = online_.find(d->id);
    if (it == online_.end() || it->second != d) return;
    online_.erase(it);
    if (auto w = watchers_.find(d->id); w != watchers_.end()) {
      for (const auto& id : w->second) {
        if (auto o = online_.find(id); o != online_.end()) watching.push_back(o->second);
      }
    }
    // Its own watches end with its login.
    for (auto& [id, set] : watchers_) set.erase(d->id);
  }
  cv_.notify_all();
  for (auto& w : watching) sendIDs(*w, rw::MsgType::PresenceOffline, {d->id});
}

// Must be called without mu_ held: a failed write locks it, and the mutex is not recursive.
void Server::send(Device& d, std::span<const uint8_t> frame) {
  if (!d.conn->Write(frame)) {
    d.drops++;
    std::lock_guard l(mu_);
    stats_.drops++;
  }
}

// A list can take several frames; if it cannot be encoded, nothing is sent.
void Server::sendIDs(Device& d, rw::MsgType type, const std::vector<rw::DeviceID>& ids) {
  auto frames = rw::DeviceListFrames(type, ids);
  if (!frames) return;
  for (const auto& f : *frames) send(d, f);
}

void Server::heartbeatTick() {
  std::vector<std::shared_ptr<Device>> to;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    if (!heartbeatsPaused_) {
      for (auto& [id, d] : online_) to.push_back(d);
    }
    // Armed again even while paused, so heartbeats resume at the next period after the pause is
    // lifted.
    heartbeat_ = clock_.AfterFunc(opts_.heartbeatPeriod, [this] { heartbeatTick(); });
  }
  for (auto& d : to) send(*d, rw::kHeartbeatFrame);
}

// True means the device was online and its connection was closed here. The entry in online_ is
// removed by leave, so a caller that needs the device gone should use AwaitOnline.
bool Server::DropDevice(const rw::DeviceID& id) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard l(mu_);
    if (auto it = online_.find(id); it != online_.end()) d = it->second;
  }
  if (!d) return false;
  (void)d->conn->Close();
  return true;
}

bool Server::CloseDevice(const rw::DeviceID& id) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard l(mu_);
    if (auto it = online_.find(id); it != online_.end()) d = it->second;
  }
  if (!d) return false;
  send(*d, rw::kCloseFrame);
  (void)d->conn->Close();
  return true;
}

bool Server::Online(const rw::DeviceID& id) const {
  std::lock_guard l(mu_);
  return online_.contains(id);
}

size_t Server::OnlineCount() const {
  std::lock_guard l(mu_);
  return online_.size();
}

bool Server::AwaitOnline(const rw::DeviceID& id, bool online, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  // On timeout this gives the condition's value at that moment, so false means the wanted state
  // was not reached.
  return cv_.wait_for(l, limit, [&] { return online_.contains(id) == online; });
}

Server::Stats Server::GetStats() const {
  std::lock_guard l(mu_);
  return stats_;
}

}  // namespace vl::relayserver
