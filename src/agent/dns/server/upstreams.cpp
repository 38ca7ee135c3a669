/*
 * Adapts the upstream resolver to the group interface the DNS server drives, and supplies the
 * factory that builds one such group per call, for the domain it is given. Queries, callbacks and
 * probes pass straight through to the resolver.
 */
#include "agent/dns/server/server.h"
#include "agent/dns/upstream/upstream.h"

namespace vl::dns::server {
namespace {

// An upstream group as the server drives it, over the upstream resolver.
class ResolverGroup final : public UpstreamGroup {
 public:
  explicit ResolverGroup(std::shared_ptr<upstream::UpstreamResolver> r) : r_(std::move(r)) {}
  // Stops the resolver even when the owner never called Stop; after an explicit Stop, the resolver
  // is stopped a second time here.
  ~ResolverGroup() override { r_->Stop(); }

  void AddUpstream(std::string server) override { r_->AddUpstream(std::move(server)); }
  size_t UpstreamCount() const override { return r_->Upstreams().size(); }
  void SetCallbacks(std::function<void(const std::optional<Error>&)> deactivate,
                    std::function<void()> reactivate) override {
    r_->SetDeactivate(std::move(deactivate));
    r_->SetReactivate(std::move(reactivate));
  }
  std::string String() const override { return r_->String(); }
  chain::HandlerID ID() const override { return r_->ID(); }
  void ProbeAvailability() override { r_->ProbeAvailability(); }
  void Stop() override { r_->Stop(); }
  bool MatchSubdomains() const override { return true; }
  void ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& query) override {
    r_->ServeDNS(w, query);
  }

 private:
  std::shared_ptr<upstream::UpstreamResolver> r_;
};

}  // namespace

UpstreamFactory NewUpstreamFactory(peerstatus::Status* recorder, upstream::UpstreamResolver::Deps deps) {
  // The recorder is captured as a bare pointer and must outlive the factory and its groups; deps
  // is captured by value.
  return [recorder, deps](const Context& ctx, const std::string& domain) -> std::shared_ptr<UpstreamGroup> {
    return std::make_shared<ResolverGroup>(upstream::UpstreamResolver::New(ctx, recorder, domain, deps));
  };
}

}  // namespace vl::dns::server
