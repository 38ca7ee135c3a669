/*
 * Routes each DNS query to the handler registered for the closest enclosing zone and works out how
 * large a UDP reply may be. Registration and lookup share one map under a reader-writer lock; its
 * keys are lower-case and fully qualified, so names are brought to lower case before lookup.
 */
#include "agent/dns/service/service.h"

#include "platform/logging/logging.h"

namespace vl::dns::service {

void Mux::Handle(std::string_view pattern, std::shared_ptr<chain::Handler> handler) {
  std::unique_lock l(mu_);
  handlers_[msg::ToLower(msg::Fqdn(pattern))] = std::move(handler);
}

void Mux::HandleRemove(std::string_view pattern) {
  std::unique_lock l(mu_);
  handlers_.erase(msg::ToLower(msg::Fqdn(pattern)));
}

std::shared_ptr<chain::Handler> Mux::match(std::string_view name) const {
  std::shared_lock l(mu_);
  // The name itself, then each domain above it, then the root.
  std::string_view n = name;
  while (true) {
    // The returned copy keeps the handler alive after the lock is released, even if it is removed
    // meanwhile.
    if (auto it = handlers_.find(n); it != handlers_.end()) return it->second;
    if (n == ".") return nullptr;
    auto dot = n.find('.');
    n = (dot == std::string_view::npos || dot + 1 >= n.size()) ? std::string_view(".") : n.substr(dot + 1);
  }
}

void Mux::ServeDNS(const std::shared_ptr<chain::ResponseWriter>& w, const msg::Message& query) {
  std::shared_ptr<chain::Handler> h;
  if (!query.Question.empty()) {
    const std::string& name = query.Question.front().Name;
    // Names mostly come in lower case already: then nothing is copied.
    if (msg::HasUpper(name)) {
      h = match(msg::ToLower(name));
    } else {
      h = match(name);
    }
  }
  if (h) {
    h->ServeDNS(w, query);
    return;
  }
  if (auto r = w->WriteMsg(msg::ReplyWithRcode(query, msg::RcodeServerFailure)); !r)
    logging::Error("send DNS reply: {}", r.error().Message());
}

size_t UDPReplyLimit(const msg::Message& query) {
  auto edns = query.GetEdns();
  if (edns && edns->UDPSize > msg::kMinMsgSize) return edns->UDPSize;
  return msg::kMinMsgSize;
}

}  // namespace vl::dns::service
