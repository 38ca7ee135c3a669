// Pieces for tests that run peer connections against the test rendezvous
// server: one device's rendezvous client with its receive thread, and the
// dispatch of received messages to the device's connections (what the
// engine does in the agent).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/peerconn/peerconn.h"
#include "platform/core/thread.h"
#include "rendezvous.pb.h"
#include "wireguard/crypto.h"

namespace vl::peerconn::testing {

class Device {
 public:
  // Connects to the rendezvous server at `address` (plain text).
  static Result<std::unique_ptr<Device>> Connect(const std::string& address,
                                                 wireguard::Key priv = wireguard::NewPrivateKey()) {
    cryptobox::Key key{};
    std::copy(priv.begin(), priv.end(), key.begin());
    auto c = rendezvouslink::GrpcClient::New(Context::Background(), address, false, key);
    if (!c) return Fail(c.error());
    auto d = std::unique_ptr<Device>(new Device());
    d->priv = priv;
    d->client = std::move(*c);
    d->signaler = std::make_shared<Signaler>(*d->client, key);
    return d;
  }
  ~Device() {
    receiver.Stop();
    if (client) (void)client->Close();
  }

  std::string PublicKey() const { return client->PublicKeyText(); }

  // Starts receiving; every message goes to `handler` on the receive thread.
  void Receive(std::function<void(const rendezvouslink::pb::PlainEnvelope&)> handler) {
    receiver = Thread("test-receiver", Context::Background(), [this, handler](const Context& ctx) {
      (void)client->Receive(ctx, [&handler](const rendezvouslink::pb::PlainEnvelope& m) -> Result<void> {
        handler(m);
        return {};
      });
    });
  }

  // Hands offers, answers and candidates to the connection of their sender.
  void Dispatch() {
    Receive([this](const rendezvouslink::pb::PlainEnvelope& m) {
      std::shared_ptr<Conn> c;
      {
        std::lock_guard l(mu);
        auto it = conns.find(m.sender_key());
        if (it == conns.end()) return;
        c = it->second;
      }
      switch (m.negotiation().kind()) {
        case rendezvouslink::pb::Negotiation::KIND_OFFER:
        case rendezvouslink::pb::Negotiation::KIND_ANSWER: {
          auto oa = OfferAnswerFromEnvelope(m);
          if (!oa) return;
          if (m.negotiation().kind() == rendezvouslink::pb::Negotiation::KIND_OFFER) {
            c->OnRemoteOffer(*oa);
          } else {
            c->OnRemoteAnswer(*oa);
          }
          return;
        }
        case rendezvouslink::pb::Negotiation::KIND_CANDIDATE: {
          auto cand = ice::UnmarshalCandidate(m.negotiation().content());
          if (cand) c->OnRemoteCandidate(*cand, {});
          return;
        }
        default:
          return;
      }
    });
  }
  void Add(const std::string& peerKey, std::shared_ptr<Conn> c) {
    std::lock_guard l(mu);
    conns[peerKey] = std::move(c);
  }

  wireguard::Key priv{};
  std::unique_ptr<rendezvouslink::GrpcClient> client;
  std::shared_ptr<Signaler> signaler;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Conn>> conns;
  Thread receiver;

 private:
  Device() = default;
};

}  // namespace vl::peerconn::testing
