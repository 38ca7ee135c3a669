// The handler chain: every DNS query the agent serves goes through one
// HandlerChain, which picks the handlers whose pattern matches the query name
// in order of priority and lets each pass the query on to the next.
//
//   service ──ServeDNS(writer, query)──▶ HandlerChain
//                                          │ snapshot of the entries (no lock held afterwards)
//                                          ▼
//                       entry 1 ──ServeDNS(ResponseWriterChain, query)──▶ handler
//                          │ handler writes NXDOMAIN with Z: "not mine", try the next entry
//                          ▼
//                       entry 2 ... ──▶ no entry took it: REFUSED
//
// The handler contract:
// - ServeDNS answers by writing at most one reply through the writer, or
//   writes nothing. A handler may answer later, from another thread (an
//   upstream exchange completes on the I/O loop): it keeps the shared writer
//   and the query it was given. The query is over when the last reference to
//   the writer is gone. A service bounds only the queries not yet handed to
//   the handlers; a handler that answers later bounds its own (per upstream
//   group, per domain route), so that one slow upstream never keeps local
//   answers out.
// - A handler that finds the query is not its own replies NXDOMAIN with the
//   header's Z bit set. The chain's writer never sends such a reply; the chain
//   tries the next matching entry instead, at once when the handler passed on
//   while ServeDNS ran, or from the thread that wrote the pass-on reply when
//   it came later. NXDOMAIN without Z is an ordinary answer.
// - MatchSubdomains: a handler answering true has its registrations also
//   match every name below the registered domain (the peer zone, upstream
//   groups). The default is false: exact names only.
//
// Thread safety: HandlerChain is safe to use from any thread. Registrations
// take its write lock; a query takes the read lock only to take the current
// snapshot and calls handlers with no lock held, so a handler may register or
// remove entries while it serves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dns/msg/msg.h"
#include "platform/core/error.h"
#include "platform/core/netaddr.h"

namespace vl::dns::chain {

// Where a handler writes its reply. Implementations say which threads may
// call them; the chain's own writer may be called from any thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sends one reply message.
  virtual Result<void> WriteMsg(const msg::Message& reply) = 0;
  // Sends an already packed reply.
  virtual Result<void> Write(std::span<const uint8_t> packed) = 0;
  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;
  // "udp" or "tcp".
  virtual std::string_view Network() const = 0;
  // Ends the exchange (closes a TCP connection); no-op by default.
  virtual Result<void> Close() { return {}; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  // See the contract above. `w` is never null.
  virtual void ServeDNS(const std::shared_ptr<ResponseWriter>& w, const msg::Message& query) = 0;
  // Whether registrations also match names below the domain.
  virtual bool MatchSubdomains() const { return false; }
};

// The name of a handler: "local-resolver" for the peer zone, "upstream-" and
// 16 hex digits for an upstream group.
using HandlerID = std::string;

// Handlers that the DNS server builds and manages itself.
class HandlerWithStop : public Handler {
 public:
  virtual HandlerID ID() const = 0;
  // A health probe; may do nothing. May block for the probe's limits: call it
  // off the strands (the server probes every handler at once).
  virtual void ProbeAvailability() = 0;
  // Ends the handler's tasks; queries that still reach it get no reply.
  virtual void Stop() = 0;
};

// A reply that passes the query on: NXDOMAIN with the Z bit.
bool IsPassOn(const msg::Message& reply);
// The pass-on reply to `query`.
msg::Message PassOnReply(const msg::Message& query);

// One registration.
struct HandlerEntry {
  std::shared_ptr<chain::Handler> Handler;
  int Priority = 0;
  // The registered domain, lower case, fully qualified, a leading "*." removed.
  std::string Pattern;
  // The same with "*." kept.
  std::string OrigPattern;
  bool IsWildcard = false;
  bool MatchSubdomains = false;
};

// Whether `entry` takes the lower-case, fully qualified `name`.
bool Matches(const HandlerEntry& entry, std::string_view name);

class ResponseWriterChain;

class HandlerChain : public Handler {
 public:
  HandlerChain();

  // Registers `handler` for `domain` (made fully qualified and lower case;
  // "*." in front takes only the names below it) at `priority`; replaces an
  // entry with the same domain and priority. Higher priorities come first,
  // then patterns with more labels, then earlier registrations.
  void AddHandler(std::string_view domain, std::shared_ptr<Handler> handler, int priority);
  // Removes the last entry registered for `domain` (ignoring case) at
  // `priority`; nothing when there is none.
  void RemoveHandler(std::string_view domain, int priority);

  // Dispatches one query (see the contract above). A query without a
  // question gets no reply; one that no entry takes gets REFUSED.
  void ServeDNS(const std::shared_ptr<ResponseWriter>& w, const msg::Message& query) override;

  // The current entries, in order.
  std::vector<HandlerEntry> Entries() const;

 private:
  friend class ResponseWriterChain;
  using Snapshot = std::shared_ptr<const std::vector<HandlerEntry>>;
  // One query's way along the entries, shared by the writers of the
  // handlers it reaches.
  struct Walk {
    std::shared_ptr<ResponseWriter> real;
    Snapshot entries;
    msg::Message query;
    std::string lowered;  // the query name lowered; empty when it is lower case already
    std::string_view Name() const { return lowered.empty() ? std::string_view(query.Question.front().Name) : lowered; }
  };
  static void dispatch(const std::shared_ptr<const Walk>& walk, size_t from);

  mutable std::shared_mutex mu_;
  // Replaced whole on every change, so a query holds a stable list.
  Snapshot handlers_;
};

// The writer a handler gets from the chain: it turns a pass-on reply into a
// try of the next entry and hands every other reply to the real writer.
class ResponseWriterChain final : public ResponseWriter {
 public:
  Result<void> WriteMsg(const msg::Message& reply) override;
  Result<void> Write(std::span<const uint8_t> packed) override { return walk_->real->Write(packed); }
  AddrPort LocalAddr() const override { return walk_->real->LocalAddr(); }
  AddrPort RemoteAddr() const override { return walk_->real->RemoteAddr(); }
  std::string_view Network() const override { return walk_->real->Network(); }
  Result<void> Close() override { return walk_->real->Close(); }

  // The OrigPattern of the entry that was chosen.
  const std::string& GetOrigPattern() const { return (*walk_->entries)[index_].OrigPattern; }

  // Made by the chain for each handler it tries: the entry at `index`.
  ResponseWriterChain(std::shared_ptr<const HandlerChain::Walk> walk, size_t index);

 private:
  friend class HandlerChain;
  // Called by the chain when the handler's ServeDNS returned; true when the
  // handler passed on during it.
  bool served();

  std::shared_ptr<const HandlerChain::Walk> walk_;
  size_t index_;
  std::mutex mu_;
  bool serving_ = true;
  bool shouldContinue_ = false;
};

}  // namespace vl::dns::chain
