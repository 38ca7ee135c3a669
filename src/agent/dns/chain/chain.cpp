/*
 * Offers a DNS query to the matching handlers, highest priority first, until one does not pass it
 * on. ServeDNS takes a snapshot of the list, and dispatch gives each handler a
 * ResponseWriterChain, which forwards ordinary replies and swallows the pass-on reply. A handler
 * that passes on during its call lets the loop continue; one that does so later restarts dispatch
 * at the next entry from its own call to WriteMsg. When the entries run out, the client gets
 * REFUSED. Changes replace the list with a new copy, so running walks need no lock.
 */
#include "agent/dns/chain/chain.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/logging/logging.h"

namespace vl::dns::chain {

namespace {

int dots(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '.';
  return n;
}

// Needs a dot right before the suffix: "a.example.com." fits "example.com.", but "notexample.com."
// and "example.com." itself do not.
bool endsWithDotPattern(std::string_view name, std::string_view pattern) {
  return name.size() > pattern.size() && name[name.size() - pattern.size() - 1] == '.' &&
         msg::EqualNames(name.substr(name.size() - pattern.size()), pattern);
}

}  // namespace

// The Zero header bit sets this signal apart from an ordinary name error, which is a final answer.
bool IsPassOn(const msg::Message& reply) {
  return reply.Hdr.Rcode == msg::RcodeNameError && reply.Hdr.Zero;
}

msg::Message PassOnReply(const msg::Message& query) {
  msg::Message r = msg::ReplyWithRcode(query, msg::RcodeNameError);
  r.Hdr.Zero = true;
  return r;
}

// A wildcard covers only names below its pattern, whatever MatchSubdomains says. Other patterns
// match the name itself and, if the handler wants them, its subdomains.
bool Matches(const HandlerEntry& e, std::string_view name) {
  if (e.Pattern == ".") return true;
  if (e.IsWildcard) return endsWithDotPattern(name, e.Pattern);
  if (msg::EqualNames(name, e.Pattern)) return true;
  return e.MatchSubdomains && endsWithDotPattern(name, e.Pattern);
}

// Starts with an empty list instead of null, so the other methods can dereference it unchecked.
HandlerChain::HandlerChain() : handlers_(std::make_shared<const std::vector<HandlerEntry>>()) {}

void HandlerChain::AddHandler(std::string_view domain, std::shared_ptr<Handler> handler, int priority) {
  HandlerEntry e;
  e.OrigPattern = msg::ToLower(msg::Fqdn(domain));
  e.Pattern = e.OrigPattern;
  // "*.example.com." is matched as "example.com.", while OrigPattern keeps the star so that
  // replacing and removing can tell it from the plain domain.
  if (e.OrigPattern.size() > 1 && e.OrigPattern.starts_with("*.")) {
    e.IsWildcard = true;
    e.Pattern = e.OrigPattern.substr(2);
  }
  // Has to be read before the handler is moved away in the next statement.
  e.MatchSubdomains = handler->MatchSubdomains();
  e.Handler = std::move(handler);
  e.Priority = priority;
  logging::Debug("handler for {} added (pattern {}), wildcard {}, subdomains {}, priority {}", e.Pattern,
                 e.OrigPattern, e.IsWildcard, e.MatchSubdomains, e.Priority);

  std::unique_lock l(mu_);
  auto next = std::make_shared<std::vector<HandlerEntry>>(*handlers_);
  for (auto it = next->rbegin(); it != next->rend(); ++it) {
    if (it->Priority == priority && msg::EqualNames(it->OrigPattern, e.OrigPattern)) {
      // A reverse iterator's base is one past its element, so the base of the following one is the
      // element found.
      next->erase(std::next(it).base());
      break;
    }
  }
  const int d = dots(e.Pattern);
  // Sorts by descending priority, then by descending number of dots, so "a.example.com." with 3
  // precedes "example.com." with 2. Equal entries stay in the order they were added.
  auto pos = std::find_if(next->begin(), next->end(), [&](const HandlerEntry& x) {
    return x.Priority < priority || (x.Priority == priority && dots(x.Pattern) < d);
  });
  next->insert(pos, std::move(e));
  handlers_ = std::move(next);
}

void HandlerChain::RemoveHandler(std::string_view domain, int priority) {
  const std::string fqdn = msg::Fqdn(domain);
  std::unique_lock l(mu_);
  for (auto it = handlers_->rbegin(); it != handlers_->rend(); ++it) {
    if (it->Priority == priority && msg::EqualNames(it->OrigPattern, fqdn)) {
      auto next = std::make_shared<std::vector<HandlerEntry>>(*handlers_);
      // Turns the reverse position into an index: the last of three entries has distance 3 and so
      // index 2.
      next->erase(next->begin() + (std::distance(it, handlers_->rend()) - 1));
      handlers_ = std::move(next);
      return;
    }
  }
}

std::vector<HandlerEntry> HandlerChain::Entries() const {
  std::shared_lock l(mu_);
  return *handlers_;
}

void HandlerChain::ServeDNS(const std::shared_ptr<ResponseWriter>& w, const msg::Message& query) {
  if (query.Question.empty()) return;
  auto walk = std::make_shared<Walk>();
  walk->real = w;
  {
    // Held just long enough to copy the pointer, so a handler can add or remove entries while it
    // serves.
    std::shared_lock l(mu_);
    walk->entries = handlers_;
  }
  walk->query = query;
  // The lower-case name is kept separately; handlers receive the query in its original spelling.
  if (msg::HasUpper(query.Question.front().Name)) walk->lowered = msg::ToLower(query.Question.front().Name);
  if (logging::Enabled(logging::Level::Trace)) {
    std::string line = fmt::format("query for {}, {} handlers to consider:", walk->Name(), walk->entries->size());
    for (const auto& e : *walk->entries) {
      line += fmt::format("\n  - {} (registered as {}), wildcard {}, subdomains {}, priority {}", e.Pattern,
                          e.OrigPattern, e.IsWildcard, e.MatchSubdomains, e.Priority);
    }
    logging::Trace("{}", line);
  }
  dispatch(walk, 0);
}

void HandlerChain::dispatch(const std::shared_ptr<const Walk>& walk, size_t from) {
  const std::string_view name = walk->Name();
  const auto& entries = *walk->entries;
  for (size_t i = from; i < entries.size(); ++i) {
    const HandlerEntry& e = entries[i];
    if (!Matches(e, name)) continue;
    logging::Trace("{} goes to the handler for {} (wildcard {}, subdomains {}, priority {})", name, e.OrigPattern,
                   e.IsWildcard, e.MatchSubdomains, e.Priority);
    // The index tells the writer where to resume if the handler passes on later.
    auto cw = std::make_shared<ResponseWriterChain>(walk, i);
    e.Handler->ServeDNS(cw, walk->query);
    // A handler that passes on later continues the dispatch itself.
    if (!cw->served()) return;
    logging::Trace("handler passed domain={} on to the next one", name);
  }
  logging::Trace("chain miss for domain={}", name);
  if (auto r = walk->real->WriteMsg(msg::ReplyWithRcode(walk->query, msg::RcodeRefused)); !r) {
    logging::Error("send DNS reply: {}", r.error());
  }
}

ResponseWriterChain::ResponseWriterChain(std::shared_ptr<const HandlerChain::Walk> walk, size_t index)
    : walk_(std::move(walk)), index_(index) {}

// Clears serving_ and reads shouldContinue_ under one lock. A pass-on from another thread thus
// comes either before, and the loop continues, or after, and WriteMsg dispatches; the next handler
// is never run twice or forgotten.
bool ResponseWriterChain::served() {
  std::lock_guard l(mu_);
  serving_ = false;
  return shouldContinue_;
}

Result<void> ResponseWriterChain::WriteMsg(const msg::Message& reply) {
  if (!IsPassOn(reply)) return walk_->real->WriteMsg(reply);
  {
    std::lock_guard l(mu_);
    if (shouldContinue_) return {};  // passed on already
    shouldContinue_ = true;
    if (serving_) return {};  // the chain goes on when ServeDNS returns
  }
  logging::Trace("handler passed domain={} on to the next one", walk_->Name());
  // Held here: the handler may let go of this writer while the next ones run.
  const auto walk = walk_;
  // Called with mu_ released, so the remaining handlers do not run under this writer's lock.
  HandlerChain::dispatch(walk, index_ + 1);
  return {};
}

}  // namespace vl::dns::chain
