// The real tunnel interface, relay manager and ICE agents in the views a
// peer connection uses.
#include "agent/peerconn/peerconn.h"
#include "agent/relaylink/relaylink.h"
#include "agent/tunnel/iface/iface.h"

namespace vl::peerconn {

namespace {

using tunnel::relayproxy::ErrConnClosed;
using tunnel::relayproxy::RelayConn;


// A relayed connection of the relay links as the relay proxy uses it: it
// delivers from the link's loop; Read is for one thread at a time; Write
// never waits.
class RelayedConnAdapter final : public RelayConn {
 public:
  explicit RelayedConnAdapter(std::unique_ptr<relaylink::Conn> conn) : conn_(std::move(conn)) {}
  ~RelayedConnAdapter() override {
    reg_ = DoneRegistration();
    (void)conn_->Close();
  }
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override {
    if (auto e = ctx.Err()) return Fail(*e);
    // The pump reads with one context for its whole life: an ended context
    // closes the connection, which wakes the read.
    if (!registered_) {
      registered_ = true;
      reg_ = ctx.OnDone([c = conn_.get()] { (void)c->Close(); });
    }
    auto r = conn_->Read(buf);
    if (!r) {
      if (auto e = ctx.Err()) return Fail(*e);
      if (Is(r.error(), relaylink::ErrClosed)) return Fail(ErrConnClosed);
      return Fail(r.error());
    }
    return *r;
  }
  // Payloads go straight from the relay link's read loop to the proxy.
  bool Deliver(tunnel::relayproxy::PacketFunc onPacket, std::function<void()> onClosed) override {
    conn_->SetReceiver(std::move(onPacket), std::move(onClosed));
    return true;
  }
  Result<void> Write(std::span<const uint8_t> packet) override { return conn_->Write(packet); }
  Result<void> Close() override {
    if (closed_.exchange(true)) return Fail(ErrConnClosed);
    auto r = conn_->Close();
    if (!r && Is(r.error(), relaylink::ErrClosed)) return {};
    return r;
  }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  std::unique_ptr<relaylink::Conn> conn_;
  std::atomic<bool> closed_{false};
  bool registered_ = false;
  DoneRegistration reg_;
};

class RelayManagerAdapter final : public RelayManager {
 public:
  explicit RelayManagerAdapter(relaylink::Manager& m) : m_(m) {}
  bool HasRelayAddress() const override { return m_.HasRelayAddress(); }
  Result<std::string> RelayInstanceAddress() const override { return m_.RelayInstanceAddress(); }
  void OpenConn(const Context& ctx, const std::string& relayAddress, const std::string& peerKey, ConnDone done,
                std::function<void()> onRelayGone) override {
    // The relay links wait without a thread; `done` only posts onwards, so
    // it may run on a worker. The listener goes with the connection.
    m_.OpenConnAsync(
        ctx, relayAddress, peerKey, WorkerPool::Shared(),
        [done = std::move(done)](Result<std::unique_ptr<relaylink::Conn>> c) {
          if (!c) {
            if (Is(c.error(), relaylink::ErrConnAlreadyOpen)) return done(Fail(ErrRelayConnAlreadyOpen));
            return done(Fail(c.error()));
          }
          done(std::make_shared<RelayedConnAdapter>(std::move(*c)));
        },
        std::move(onRelayGone));
  }

 private:
  relaylink::Manager& m_;
};

class IceConnAdapter final : public RelayConn {
 public:
  explicit IceConnAdapter(std::shared_ptr<ice::Conn> c) : c_(std::move(c)) {}
  // Packets go from the agent's strand straight to the proxy. The agent's
  // state changes, not this connection, report the loss of the path.
  bool Deliver(tunnel::relayproxy::PacketFunc onPacket, std::function<void()>) override {
    c_->OnData(std::move(onPacket));
    return true;
  }
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override { return c_->Read(ctx, buf); }
  Result<void> Write(std::span<const uint8_t> packet) override {
    auto r = c_->Write(packet);
    if (!r) return Fail(r.error());
    return {};
  }
  Result<void> Close() override { return c_->Close(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr().String(); }

 private:
  std::shared_ptr<ice::Conn> c_;
};

class IceAgentAdapter final : public IceAgent {
 public:
  explicit IceAgentAdapter(std::unique_ptr<ice::Agent> a) : a_(std::move(a)) {}
  void OnCandidate(std::function<void(const std::optional<ice::Candidate>&)> fn) override {
    a_->OnCandidate(std::move(fn));
  }
  void OnConnectionStateChange(std::function<void(ice::ConnectionState)> fn) override {
    a_->OnConnectionStateChange(std::move(fn));
  }
  void OnSelectedCandidatePairChange(std::function<void(const ice::Candidate&, const ice::Candidate&)> fn) override {
    a_->OnSelectedCandidatePairChange(std::move(fn));
  }
  void OnSuccessfulSelectedPairBindingResponse(std::function<void(Duration)> fn) override {
    a_->OnSuccessfulSelectedPairBindingResponse(std::move(fn));
  }
  Result<void> GatherCandidates() override { return a_->GatherCandidates(); }
  Result<void> AddRemoteCandidate(const ice::Candidate& c) override { return a_->AddRemoteCandidate(c); }
  void RetryFailedPairs() override { a_->RetryFailedPairs(); }
  void Dial(const Context& ctx, const std::string& ufrag, const std::string& pwd, ConnDone done) override {
    connect(ctx, ufrag, pwd, true, std::move(done));
  }
  void Accept(const Context& ctx, const std::string& ufrag, const std::string& pwd, ConnDone done) override {
    connect(ctx, ufrag, pwd, false, std::move(done));
  }
  Result<ice::CandidatePair> GetSelectedCandidatePair() override { return a_->GetSelectedCandidatePair(); }
  Result<std::vector<ice::Candidate>> GetLocalCandidates() override { return a_->GetLocalCandidates(); }
  Result<ice::Candidate> NewServerReflexive(const std::string& network, const AddrPort& addr, uint16_t component,
                                            const AddrPort& related) override {
    (void)network;
    ice::Candidate c = ice::MakeCandidate(ice::CandidateType::ServerReflexive, addr, related);
    c.component = component;
    return c;
  }
  Result<void> Close() override { return a_->Close(); }

 private:
  // The outcome is posted to the shared worker pool, which outlives every
  // agent; `done` only posts on to the connection's strand.
  void connect(const Context& ctx, const std::string& ufrag, const std::string& pwd, bool dial, ConnDone done) {
    ice::Agent::ConnectDone wrapped = [done = std::move(done)](Result<std::shared_ptr<ice::Conn>> c) {
      if (!c) {
        done(Fail(c.error()));
        return;
      }
      done(std::make_shared<IceConnAdapter>(*c));
    };
    if (dial) {
      a_->DialAsync(ctx, WorkerPool::Shared(), ufrag, pwd, std::move(wrapped));
    } else {
      a_->AcceptAsync(ctx, WorkerPool::Shared(), ufrag, pwd, std::move(wrapped));
    }
  }
  std::unique_ptr<ice::Agent> a_;
};

}  // namespace

std::shared_ptr<WGIface> IfaceView(tunnel::iface::WGIface& iface) {
  return std::shared_ptr<WGIface>(std::shared_ptr<WGIface>(), &iface);
}

std::shared_ptr<RelayManager> RelayManagerView(relaylink::Manager& manager) {
  return std::make_shared<RelayManagerAdapter>(manager);
}

IceAgentFactory DefaultIceAgents(traversal::iceagent::ExternalIFaceDiscover* ifaces,
                                 traversal::iceagent::AgentDeps deps) {
  return [ifaces, deps](const std::vector<ice::CandidateType>& types, const std::string& ufrag, const std::string& pwd,
                        const traversal::iceagent::Config& cfg) -> Result<std::unique_ptr<IceAgent>> {
    auto a = traversal::iceagent::NewAgent(ifaces, types, ufrag, pwd, cfg, deps);
    if (!a) return Fail(a.error());
    return std::unique_ptr<IceAgent>(new IceAgentAdapter(std::move(*a)));
  };
}

UpstreamLink LinkOf(rendezvouslink::Client& client) {
  return {[&client] { return client.Ready(); },
          [&client](std::function<void()> fn) { client.SetOnReconnectedListener(std::move(fn)); }};
}

UpstreamLink LinkOf(relaylink::Manager& manager) {
  return {[&manager] { return manager.Ready(); },
          [&manager](std::function<void()> fn) { manager.SetOnReconnectedListener(std::move(fn)); }};
}

}  // namespace vl::peerconn
