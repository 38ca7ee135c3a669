// The five process-wide hook lists and the code that runs them.
#include <memory>
#include <mutex>
#include <utility>

#include "platform/core/callgate.h"
#include "platform/directnet/internal.h"
#include "platform/logging/logging.h"

namespace vl::directnet {
namespace {

// A list of hooks of one kind. A run takes a snapshot of the list and
// enters the list's call gate, then calls the hooks without any lock, so a
// hook may call into other modules and runs of other tasks never wait for
// it. Clearing gives the list a new gate and closes the old one, waiting
// only for its runs, so once it returns no removed hook runs or is still
// held.
// `any` lets the dial path skip the name lookup without taking the lock.
template <typename F>
struct HookSet {
  std::mutex mu;
  std::shared_ptr<const std::vector<F>> hooks;                 // under mu; null when empty
  std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();  // under mu: the list's runs
  std::atomic<bool> any{false};

  void add(F f) {
    std::shared_ptr<const std::vector<F>> old;  // released after the lock
    std::lock_guard l(mu);
    auto next = hooks ? std::make_shared<std::vector<F>>(*hooks) : std::make_shared<std::vector<F>>();
    next->push_back(std::move(f));
    old = std::exchange(hooks, std::move(next));
    any.store(true);
  }
  // Not from a hook: it would wait for itself.
  void clear() {
    std::shared_ptr<const std::vector<F>> old;
    std::shared_ptr<CallGate> ending;
    {
      std::lock_guard l(mu);
      old = std::move(hooks);
      any.store(false);
      ending = std::exchange(gate, std::make_shared<CallGate>());
    }
    ending->Close();
  }
  template <typename Fn>
  void each(Fn&& fn) {
    std::shared_ptr<const std::vector<F>> list;
    std::shared_ptr<CallGate> in;
    {
      std::lock_guard l(mu);
      if (!hooks) return;
      list = hooks;
      in = gate;
    }
    // A clear that came in between has closed the gate: its hooks are gone.
    if (!in->Enter()) return;
    struct Leave {
      std::shared_ptr<const std::vector<F>>& list;
      CallGate& in;
      ~Leave() {
        list.reset();  // no removed hook is held past the clear that removed it
        in.Leave();
      }
    } leave{list, *in};
    for (const F& h : *list) fn(h);
  }
};

HookSet<DialerDialHookFunc>& dialHooks() {
  static HookSet<DialerDialHookFunc> s;
  return s;
}
HookSet<DialerCloseHookFunc>& dialCloseHooks() {
  static HookSet<DialerCloseHookFunc> s;
  return s;
}
HookSet<ListenerWriteHookFunc>& writeHooks() {
  static HookSet<ListenerWriteHookFunc> s;
  return s;
}
HookSet<ListenerCloseHookFunc>& listenerCloseHooks() {
  static HookSet<ListenerCloseHookFunc> s;
  return s;
}
HookSet<ListenerAddressRemoveHookFunc>& addressRemoveHooks() {
  static HookSet<ListenerAddressRemoveHookFunc> s;
  return s;
}

}  // namespace

void AddDialerHook(DialerDialHookFunc hook) {
  dialHooks().add(std::move(hook));
}
void AddDialerCloseHook(DialerCloseHookFunc hook) {
  dialCloseHooks().add(std::move(hook));
}

void RemoveDialerHooks() {
  // The dial list first: a dial whose hooks ran still finds the close hooks.
  dialHooks().clear();
  dialCloseHooks().clear();
}

void AddListenerWriteHook(ListenerWriteHookFunc hook) {
  writeHooks().add(std::move(hook));
}
void AddListenerCloseHook(ListenerCloseHookFunc hook) {
  listenerCloseHooks().add(std::move(hook));
}
void AddListenerAddressRemoveHook(ListenerAddressRemoveHookFunc hook) {
  addressRemoveHooks().add(std::move(hook));
}

void RemoveListenerHooks() {
  writeHooks().clear();
  listenerCloseHooks().clear();
  addressRemoveHooks().clear();
}

namespace detail {

bool anyDialerHook() {
  return dialHooks().any.load();
}

std::optional<Error> callDialerHooks(const Context& ctx, const ConnectionID& id, std::string_view address,
                                     const SysDialer& resolver, std::vector<IPAddr>* resolved) {
  auto hp = SplitHostPort(address);
  if (!hp) return Wrap("dial address is not host:port", hp.error());
  auto addrs = resolver.LookupHost(ctx, hp->host);
  if (!addrs) return Wrap(fmt::format("could not look up {} before dialing", address), addrs.error());
  if (logging::Enabled(logging::Level::Debug)) {
    std::string list;
    for (const IPAddr& a : *addrs) {
      if (!list.empty()) list += ' ';
      list += a.String();
    }
    logging::Debug("direct dial resolved {} to [{}]", address, list);
  }
  std::vector<Error> failures;
  dialHooks().each([&](const DialerDialHookFunc& h) {
    if (auto r = h(ctx, id, *addrs); !r) failures.push_back(Wrap("executing dial hook", r.error()));
  });
  if (resolved != nullptr) *resolved = std::move(*addrs);
  if (failures.empty()) return std::nullopt;
  if (failures.size() == 1) return failures.front();
  std::string text = fmt::format("{} errors occurred:", failures.size());
  for (const Error& e : failures) text += "\n\t* " + e.Message();
  return Error::Gathered(std::move(failures), std::move(text));
}

void runDialerCloseHooks(const ConnectionID& id, NetConn* conn) {
  dialCloseHooks().each([&](const DialerCloseHookFunc& h) {
    if (auto r = h(id, conn); !r) logging::Error("dial close hook returned an error: {}", r.error());
  });
}

bool SeenAddrs::Insert(const std::string& key) {
  std::lock_guard l(mu_);
  return set_.insert(key).second;
}

bool SeenAddrs::Erase(std::string_view key) {
  std::lock_guard l(mu_);
  auto it = set_.find(std::string(key));
  if (it == set_.end()) return false;
  set_.erase(it);
  return true;
}

void SeenAddrs::Clear() {
  std::lock_guard l(mu_);
  set_.clear();
}

size_t SeenAddrs::Size() const {
  std::lock_guard l(mu_);
  return set_.size();
}

void notifyFirstWrite(const ConnectionID& id, SeenAddrs& seen, std::span<const uint8_t> payload, const AddrPort& dest) {
  const std::string key = dest.String();
  if (!seen.Insert(key)) return;
  auto hp = SplitHostPort(key);
  if (!hp) {
    logging::Error("write destination is not host:port: {}", hp.error());
    return;
  }
  // Destinations of a packet socket are addresses; the lookup only parses.
  auto addrs = LookupIP(Context::Background(), hp->host);
  if (!addrs) {
    logging::Error("could not resolve the write destination: {}", addrs.error());
    return;
  }
  const IPAddr& ip = addrs->front();
  logging::Debug("write destination {} resolves to {}", key, ip.String());
  writeHooks().each([&](const ListenerWriteHookFunc& h) {
    if (auto r = h(id, ip, payload); !r) logging::Error("write hook failed: {}", r.error());
  });
}

Result<void> closeAndNotify(const ConnectionID& id, SeenAddrs& seen, PacketSocket& sock) {
  seen.Clear();
  Result<void> r = sock.Close();
  listenerCloseHooks().each([&](const ListenerCloseHookFunc& h) {
    if (auto hr = h(id, sock); !hr) logging::Error("close hook failed: {}", hr.error());
  });
  return r;
}

void removeAddress(const ConnectionID& id, SeenAddrs& seen, std::string_view dest) {
  if (!seen.Erase(dest)) return;
  auto hp = SplitHostPort(dest);
  if (!hp) {
    logging::Error("address to forget is not host:port: {}", hp.error());
    return;
  }
  auto ip = IPAddr::Parse(hp->host);
  if (!ip) {
    logging::Error("{} is not an IP address: {}", hp->host, ip.error());
    return;
  }
  // A mapped address stays IPv6 (/128); the zone is not part of a route.
  Prefix prefix(ip->WithZone({}), ip->BitLen());
  addressRemoveHooks().each([&](const ListenerAddressRemoveHookFunc& h) {
    if (auto r = h(id, prefix); !r) logging::Error("hook for a forgotten address returned an error: {}", r.error());
  });
}

}  // namespace detail
}  // namespace vl::directnet
