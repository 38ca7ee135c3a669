// The rendezvous messages of the peer connections.
#include "agent/peerconn/peerconn.h"
#include "rendezvous.pb.h"

namespace vl::peerconn {

namespace pb = rendezvouslink::pb;

// The public key is derived from the private key once and kept as base64 text, because
// negotiation() stamps it on each message it builds. The client is held by reference and must
// outlive the signaler.
Signaler::Signaler(rendezvouslink::Client& client, const cryptobox::Key& privateKey)
    : client_(client), privKey_(privateKey), pubKey_(cryptobox::KeyToBase64(cryptobox::PublicKey(privateKey))) {}

bool Signaler::Ready() const {
  return client_.Ready();
}

Result<void> Signaler::SignalOffer(const OfferAnswer& oa, const std::string& peerKey) {
  return client_.Send(Offer(oa, peerKey));
}

Result<void> Signaler::SignalAnswer(const OfferAnswer& oa, const std::string& peerKey) {
  return client_.Send(Answer(oa, peerKey));
}

Result<void> Signaler::SignalICECandidate(const ice::Candidate& c, const std::string& peerKey) {
  return client_.Send(Candidate(c, peerKey));
}

Result<void> Signaler::SignalIdle(const std::string& peerKey) {
  return client_.Send(Idle(peerKey));
}

// Takes an envelope already built by Offer, Answer, Candidate or Idle. Those builders do not touch
// the client, so a caller can build first and hand over only the send.
void Signaler::SendAsync(const pb::PlainEnvelope& msg, Executor& caller, std::function<void(Result<void>)> done) {
  client_.SendAsync(msg, caller, std::move(done));
}

pb::PlainEnvelope Signaler::Offer(const OfferAnswer& oa, const std::string& peerKey) const {
  return credentials(oa, peerKey, pb::Negotiation::KIND_OFFER);
}

pb::PlainEnvelope Signaler::Answer(const OfferAnswer& oa, const std::string& peerKey) const {
  return credentials(oa, peerKey, pb::Negotiation::KIND_ANSWER);
}

// Offers and answers carry the same fields and differ only in `kind`. oa.Version is not passed on
// here.
pb::PlainEnvelope Signaler::credentials(const OfferAnswer& oa, const std::string& peerKey,
                                        pb::Negotiation::Kind kind) const {
  // Copied by range because the key is raw bytes: a zero byte inside it must not end the string.
  const std::string pq(oa.RosenpassPubKey.begin(), oa.RosenpassPubKey.end());
  return rendezvouslink::MarshalCredential(static_cast<uint32_t>(oa.WgListenPort), peerKey,
                                           {oa.IceCredentials.UFrag, oa.IceCredentials.Pwd}, kind, pq, privKey_,
                                           oa.RosenpassAddr, oa.RelaySrvAddress);
}

pb::PlainEnvelope Signaler::Candidate(const ice::Candidate& c, const std::string& peerKey) const {
  pb::Negotiation n;
  n.set_kind(pb::Negotiation::KIND_CANDIDATE);
  n.set_content(c.Marshal());
  return negotiation(peerKey, std::move(n));
}

pb::PlainEnvelope Signaler::Idle(const std::string& peerKey) const {
  pb::Negotiation n;
  // The kind is the whole message; the content stays empty.
  n.set_kind(pb::Negotiation::KIND_ENTER_IDLE);
  return negotiation(peerKey, std::move(n));
}

pb::PlainEnvelope Signaler::negotiation(const std::string& peerKey, pb::Negotiation n) const {
  pb::PlainEnvelope msg;
  msg.set_sender_key(pubKey_);
  msg.set_recipient_key(peerKey);
  *msg.mutable_negotiation() = std::move(n);
  return msg;
}

// Reads back what credentials() packed. Only a credential that does not parse is an error: unset
// protobuf fields read as defaults, so a message without the post-quantum part gives an empty
// RosenpassPubKey and RosenpassAddr. The kind is not checked, so the caller must tell offers from
// answers.
Result<OfferAnswer> OfferAnswerFromEnvelope(const pb::PlainEnvelope& msg) {
  auto cred = rendezvouslink::UnMarshalCredential(msg);
  if (!cred) return Fail(cred.error());
  const pb::Negotiation& n = msg.negotiation();
  OfferAnswer oa;
  oa.IceCredentials = {cred->UFrag, cred->Pwd};
  oa.WgListenPort = static_cast<int>(n.tunnel_listen_port());
  oa.Version = n.agent_release();
  const std::string& pq = n.post_quantum().handshake_key();
  oa.RosenpassPubKey.assign(pq.begin(), pq.end());
  oa.RosenpassAddr = n.post_quantum().server_address();
  oa.RelaySrvAddress = n.relay_url();
  return oa;
}

}  // namespace vl::peerconn
