/*
 * Adapts relaylink::Manager to the engine's RelayManager interface: the factory keeps one set of
 * options, and each call builds an adapter that owns its own manager and forwards to it.
 */
#include "agent/engine/connect.h"

namespace vl::engine {

namespace {

class LinkRelayManager final : public RelayManager {
 public:
  LinkRelayManager(const RelayManagerParams& p, relaylink::Options opts)
      : links_(p.ctx, p.urls, p.publicKey, std::move(opts)) {}
  Result<void> UpdateToken(const std::string& payload, const std::string& signature) override {
    return links_.UpdateToken(relaytoken::Token{payload, signature});
  }
  Result<void> Serve() override { return links_.Serve(); }
  Result<std::string> RelayInstanceAddress() override { return links_.RelayInstanceAddress(); }
  std::vector<std::string> ServerURLs() override { return links_.ServerURLs(); }
  // Points into this object, so it is valid only while a shared_ptr keeps the adapter alive.
  relaylink::Manager* Links() override { return &links_; }

 private:
  relaylink::Manager links_;
};

}  // namespace

RelayManagerFactory RelayLinkManagers(relaylink::Options opts) {
  return [opts = std::move(opts)](const RelayManagerParams& p) -> std::shared_ptr<RelayManager> {
    // Copies the captured opts rather than moving them, so later calls start from the same
    // options.
    return std::make_shared<LinkRelayManager>(p, opts);
  };
}

}  // namespace vl::engine
