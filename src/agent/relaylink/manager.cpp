// The relay manager: the home relay (picked, kept, brought back) and the
// extra links to foreign relay instances.
//
//   Serve ── pick (<= 7 logins at once, first login wins, spares closed) ── home
//   home lost ── redial the same after 1.5 s if still listed, else/then
//                search with back-off 0, 2, 4 ... 60 s (a new list ends a pause)
//   OpenConnAsync ── home instance address? home link : extra link (one login
//               per address, shared, dialled on the pool while the openings
//               that need it wait in its track; failed logins leave no track)
//   sweep (every 60 s): extra links older than 5 s without conns closed
//
// The pick, the redial and the search are a state machine on the manager's
// strand: the delays are timers posting to it, and each login (a dial and
// its login reply) is an asynchronous connect that posts its result back,
// so no thread sleeps through a delay or waits for a pick or a relay.
// Teardowns (closing a link waits for its loop) run on the manager's own
// BlockingPool; listeners run on the task executor, never under a lock.
#include <algorithm>

#include "agent/relaylink/relaylink.h"

namespace vl::relaylink {

namespace {

void postOpen(Executor& ex, OpenDone done, Result<std::unique_ptr<Conn>> r) {
  auto box = std::make_shared<Result<std::unique_ptr<Conn>>>(std::move(r));
  ex.Post([done = std::move(done), box] { done(std::move(*box)); });
}

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

// An extra link to one foreign relay address: dialling (no client yet, the
// openings waiting for it queued) or logged in. Under foreignMu_.
struct Manager::Track {
  struct Waiter {
    Context ctx;
    std::string key;
    Executor* ex;
    OpenDone done;
    std::function<void()> onRelayGone;
  };
  std::shared_ptr<Client> client;
  std::vector<Waiter> waiters;
  MonoTime since;
};

// One pick of a home relay: up to maxConcurrentLogins logins at once, the
// first to succeed wins, later ones are spares and closed. On strand_.
struct Manager::Pick {
  std::vector<std::string> urls;
  size_t next = 0;     // the next URL to dial
  size_t running = 0;  // logins under way
  bool finished = false;  // the pick has answered: later successes are spares
  Context limit = Context::Background();  // the pick limit, under the manager's context
  CancelFunc cancel;
  DoneRegistration onLimit;
  PickDone done;
};

Manager::Manager(const Context& ctx, std::vector<std::string> urls, std::string publicKey, Options opts)
    : ctx_(Context::Background()),
      peerID_(std::move(publicKey)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : SystemClock::Get()),
      tasks_(opts_.tasks ? *opts_.tasks : WorkerPool::Shared()),
      urls_(std::make_shared<const std::vector<std::string>>(std::move(urls))) {
  auto c = Context::WithCancel(ctx);
  ctx_ = c.ctx;
  cancel_ = c.cancel;
  alive_->m = this;
}

Manager::~Manager() {
  {
    std::unique_lock l(alive_->mu);
    alive_->m = nullptr;
  }
  cancel_();
  // No handler of the state machine runs after this; its timers only post
  // to it.
  strand_.Close();
  retryTimer_.Stop();
  sweepTimer_.Stop();
  pool_.Stop();
  std::vector<std::shared_ptr<Client>> links;
  std::vector<Track::Waiter> waiters;
  {
    std::unique_lock h(homeMu_);
    if (home_) links.push_back(home_);
    std::lock_guard f(foreignMu_);
    for (auto& [addr, t] : foreign_) {
      if (t->client) links.push_back(t->client);
      for (auto& w : t->waiters) waiters.push_back(std::move(w));
    }
    foreign_.clear();
  }
  // Openings still waiting for a dial the stopped pool dropped.
  for (auto& w : waiters) postOpen(*w.ex, std::move(w.done), Fail(ErrLinkDown));
  for (auto& c : links) {
    c->SetOnDisconnectListener(nullptr);
    (void)c->Close();
  }
}

void Manager::runBlocking(std::function<void()> fn) {
  if (!pool_.TryPost(std::move(fn))) logging::Warn("relay manager work refused: blocking pool is full or stopped");
}

void Manager::postTo(const std::shared_ptr<Alive>& alive, std::function<void(Manager&)> fn) {
  std::shared_lock l(alive->mu);
  Manager* m = alive->m;
  if (m != nullptr) m->strand_.Post([m, fn = std::move(fn)] { fn(*m); });
}

std::function<void(const std::string&)> Manager::goneListener() {
  return [alive = alive_](const std::string& url) {
    postTo(alive, [url](Manager& m) { m.handleServerGone(url); });
  };
}

void Manager::ServeAsync(Executor& ex, std::function<void(Result<void>)> done) {
  auto post = [&ex](std::function<void(Result<void>)> done, Result<void> r) {
    ex.Post([done = std::move(done), r = std::move(r)] { done(r); });
  };
  if (serving_.exchange(true)) return post(std::move(done), Fail(ErrManagerRunning));
  logging::Debug("relay manager starting, relays: {}", listText(ServerURLs()));
  strand_.Post([this, post, done = std::move(done)]() mutable {
    pickAsync([this, post, done = std::move(done)](Result<std::shared_ptr<Client>> picked) mutable {
      if (picked) {
        setHome(*picked);
      } else {
        reconnect(nullptr);
      }
      armSweep();
      post(std::move(done), picked ? Result<void>{} : Result<void>(Fail(picked.error())));
    });
  });
}

Result<void> Manager::Serve() {
  return AwaitCompletion<Result<void>>(
      [this](std::function<void(Result<void>)> done) { ServeAsync(strand_, std::move(done)); });
}

void Manager::pickAsync(PickDone done) {
  auto p = std::make_shared<Pick>();
  p->urls = ServerURLs();
  p->done = std::move(done);
  logging::Debug("choosing a home relay from {}", listText(p->urls));
  auto limit = Context::WithTimeout(ctx_, clock_, opts_.timings.pickLimit);
  p->limit = limit.ctx;
  p->cancel = limit.cancel;
  std::weak_ptr<Pick> weak = p;
  p->onLimit = limit.ctx.OnDone([alive = alive_, weak] {
    postTo(alive, [weak](Manager& m) {
      auto p = weak.lock();
      if (!p || p->finished) return;
      Error err = p->limit.Err().value_or(ErrDeadlineExceeded);
      m.pickEnded(p, Fail(Wrap("no relay picked in time", err)));
    });
  });
  pickMore(p);
}

void Manager::pickMore(const std::shared_ptr<Pick>& p) {
  while (!p->finished && p->running < opts_.timings.maxConcurrentLogins && p->next < p->urls.size() &&
         !p->limit.Done()) {
    const std::string url = p->urls[p->next++];
    p->running++;
    logging::Info("dialing relay {}", url);
    auto c = Client::New(url, tokens_, peerID_, opts_);
    c->ConnectAsync(ctx_, tasks_, [alive = alive_, p, url, c](Result<void> r) mutable {
      // Recorded before the pick hears of this dial, so that what the pick
      // decides and the relay states it leaves agree, and an older pick's
      // failure never lands after a newer pick's success.
      if (auto m = std::shared_lock(alive->mu); alive->m) alive->m->recordError(url, r ? Error("") : r.error());
      if (!r) {
        logging::Trace("relay {} unreachable: {}", url, r.error());
        c.reset();
      } else {
        logging::Info("relay {} reached", url);
      }
      // A login the strand no longer takes is closed by its destructor.
      postTo(alive, [p, url, c](Manager& m) { m.pickDialed(p, url, c); });
    });
  }
  if (!p->finished && p->running == 0 && (p->next == p->urls.size() || p->limit.Done())) {
    if (p->next == p->urls.size()) {
      pickEnded(p, Fail("no relay accepted the connection"));
    } else {
      pickEnded(p, Fail(Wrap("no relay picked in time", p->limit.Err().value_or(ErrDeadlineExceeded))));
    }
  }
}

void Manager::pickDialed(const std::shared_ptr<Pick>& p, const std::string& url, std::shared_ptr<Client> link) {
  p->running--;
  if (link && !p->finished) {
    pickEnded(p, link);
    return;
  }
  if (link) {
    logging::Info("dropping spare relay link to {}", url);
    runBlocking([link, url] {
      if (auto e = link->Close(); !e) logging::Error("could not close spare relay link to {}: {}", url, e.error());
    });
  }
  pickMore(p);
}

void Manager::pickEnded(const std::shared_ptr<Pick>& p, Result<std::shared_ptr<Client>> r) {
  if (p->finished) return;
  p->finished = true;
  p->cancel();
  if (r) logging::Info("home relay is {}", (*r)->DialURL());
  auto done = std::move(p->done);
  done(std::move(r));
}

void Manager::recordError(const std::string& url, const Error& err) {
  std::lock_guard l(urlsMu_);
  if (err.Message().empty()) failures_.erase(url);
  else failures_[url] = err.Message();
}

uint64_t Manager::urlsVersion() const {
  std::lock_guard l(urlsMu_);
  return urlsVersion_;
}

void Manager::setHome(const std::shared_ptr<Client>& link) {
  std::unique_lock l(homeMu_);
  home_ = link;
  link->SetOnDisconnectListener(goneListener());
}

void Manager::handleServerGone(const std::string& url) {
  // The connections over the lost link have heard already (their listeners
  // go with them); a lost home is brought back.
  std::shared_ptr<Client> lost;
  {
    std::shared_lock l(homeMu_);
    if (home_ && home_->DialURL() == url) lost = home_;
  }
  if (lost) reconnect(std::move(lost));
}

void Manager::reconnect(std::shared_ptr<Client> lost) {
  if (reconnecting_ || ctx_.Done()) return;
  reconnecting_ = true;
  if (lost && listed(lost->DialURL())) {
    retryTimer_ = clock_.PostAfter(opts_.timings.redialDelay, strand_, [this, lost] {
      logging::Info("redialing home relay {}", lost->DialURL());
      lost->ConnectAsync(ctx_, tasks_, [alive = alive_](Result<void> r) {
        postTo(alive, [r](Manager& m) { m.redialed(r); });
      });
    });
    return;
  }
  backoff_.emplace(opts_.timings.search, clock_);
  backoff_->Reset();
  searchOnce();
}

void Manager::redialed(const Result<void>& r) {
  if (r) return reconnectDone();
  logging::Error("home relay redial failed: {}", r.error());
  backoff_.emplace(opts_.timings.search, clock_);
  backoff_->Reset();
  searchOnce();
}

void Manager::searchOnce() {
  pausing_ = false;
  if (ctx_.Done()) {
    reconnecting_ = false;
    return;
  }
  searchTick_ = clock_.Now();
  listSeen_ = urlsVersion();
  logging::Info("looking for a new home relay");
  pickAsync([this](Result<std::shared_ptr<Client>> r) { searched(std::move(r)); });
}

void Manager::searched(Result<std::shared_ptr<Client>> r) {
  if (r) {
    setHome(*r);
    return reconnectDone();
  }
  logging::Error("no new home relay found: {}", r.error());
  auto wait = backoff_->NextWait();
  if (!wait || ctx_.Done()) {
    reconnecting_ = false;
    return;
  }
  // A list that changed during the pick is tried at once.
  if (urlsVersion() != listSeen_) return searchOnce();
  pausing_ = true;
  const Duration left = std::max(Duration::zero(), searchTick_ + *wait - clock_.Now());
  retryTimer_ = clock_.PostAfter(left, strand_, [this] {
    if (pausing_) searchOnce();
  });
}

void Manager::wakeSearch() {
  // A search pausing between picks tries the new list at once.
  if (!pausing_) return;
  retryTimer_.Stop();
  searchOnce();
}

void Manager::reconnectDone() {
  reconnecting_ = false;
  notifyReconnected();
}

void Manager::notifyReconnected() {
  std::lock_guard l(listenersMu_);
  if (onReconnect_) tasks_.Post(onReconnect_);
}

void Manager::OpenConnAsync(const Context& ctx, const std::string& relayAddress, std::string_view peerKey,
                            Executor& ex, OpenDone done, std::function<void()> onRelayGone) {
  std::shared_ptr<Client> home;
  {
    std::shared_lock l(homeMu_);
    home = home_;
  }
  if (!home) return postOpen(ex, std::move(done), Fail(ErrNoHomeRelay));
  auto instance = home->ServerInstanceURL();
  if (!instance) return postOpen(ex, std::move(done), Fail("no home relay link"));
  if (relayAddress == *instance) {
    logging::Debug("peer conn over home relay: {}", peerKey);
    return home->OpenConnAsync(ctx, peerKey, ex, std::move(done), std::move(onRelayGone));
  }
  logging::Debug("peer conn over extra relay {}", relayAddress);
  openForeign(ctx, relayAddress, peerKey, ex, std::move(done), std::move(onRelayGone));
}

Result<std::unique_ptr<Conn>> Manager::OpenConn(const Context& ctx, const std::string& relayAddress,
                                                std::string_view peerKey) {
  return detail::WaitForOpen(tasks_, [&](Executor& ex, OpenDone done) {
    OpenConnAsync(ctx, relayAddress, peerKey, ex, std::move(done));
  });
}

bool Manager::listed(const std::string& url) const {
  const auto urls = ServerURLs();
  return std::find(urls.begin(), urls.end(), url) != urls.end();
}

void Manager::openForeign(const Context& ctx, const std::string& address, std::string_view key, Executor& ex,
                          OpenDone done, std::function<void()> onRelayGone) {
  // Extra links present the relay token, so only relay addresses are dialled.
  if (!address.starts_with("rel://") && !address.starts_with("rels://")) {
    return postOpen(ex, std::move(done), Fail(fmt::format("unsupported scheme: {}", address)));
  }
  std::shared_ptr<Client> link;
  std::shared_ptr<Track> dial;
  {
    std::lock_guard f(foreignMu_);
    auto& t = foreign_[address];
    if (t && t->client) {
      link = t->client;
    } else {
      if (!t) {
        t = std::make_shared<Track>();
        t->since = clock_.Now();
        dial = t;
      }
      t->waiters.push_back(Track::Waiter{ctx, std::string(key), &ex, std::move(done), std::move(onRelayGone)});
    }
  }
  if (link) return link->OpenConnAsync(ctx, key, ex, std::move(done), std::move(onRelayGone));
  if (!dial) return;  // a dial is under way; its end serves this opening

  // The token goes in clear text only to relays the control server listed.
  Options o = opts_;
  o.tokenInClear = listed(address);
  auto c = Client::New(address, tokens_, peerID_, o);
  c->ConnectAsync(ctx_, tasks_, [alive = alive_, address, dial, c](Result<void> r) {
    std::shared_lock l(alive->mu);
    if (!alive->m) return;
    if (!r) return alive->m->foreignDialed(address, dial, Fail(r.error()));
    alive->m->foreignDialed(address, dial, c);
  });
}

void Manager::foreignDialed(const std::string& address, const std::shared_ptr<Track>& track,
                            Result<std::shared_ptr<Client>> link) {
  std::vector<Track::Waiter> waiters;
  {
    std::lock_guard f(foreignMu_);
    waiters.swap(track->waiters);
    auto it = foreign_.find(address);
    if (!link) {
      // A failed login leaves no track: the next opening dials again.
      if (it != foreign_.end() && it->second == track) foreign_.erase(it);
    } else {
      (*link)->SetOnDisconnectListener(goneListener());
      track->client = *link;
    }
  }
  for (auto& w : waiters) {
    if (!link) {
      postOpen(*w.ex, std::move(w.done), Fail(link.error()));
    } else {
      (*link)->OpenConnAsync(w.ctx, w.key, *w.ex, std::move(w.done), std::move(w.onRelayGone));
    }
  }
}

void Manager::armSweep() {
  sweepTimer_ = clock_.PostAfter(opts_.timings.sweepPeriod, strand_, [this] {
    sweepIdle();
    armSweep();
  });
}

void Manager::sweepIdle() {
  const MonoTime now = clock_.Now();
  std::lock_guard f(foreignMu_);
  for (auto it = foreign_.begin(); it != foreign_.end();) {
    const auto& t = it->second;
    if (!t->client || now - t->since <= opts_.timings.idleAge || t->client->HasConns()) {
      ++it;
      continue;
    }
    // No close listener fires for a link we close ourselves.
    t->client->SetOnDisconnectListener(nullptr);
    runBlocking([c = t->client] { (void)c->Close(); });
    logging::Debug("closing idle extra relay link {}", it->first);
    it = foreign_.erase(it);
  }
}

Result<std::string> Manager::RelayInstanceAddress() const {
  std::shared_lock l(homeMu_);
  if (!home_) return Fail(ErrNoHomeRelay);
  return home_->ServerInstanceURL();
}

bool Manager::Ready() const {
  std::shared_lock l(homeMu_);
  return home_ && home_->Ready();
}

void Manager::SetOnReconnectedListener(std::function<void()> listener) {
  std::lock_guard l(listenersMu_);
  onReconnect_ = std::move(listener);
}

std::vector<std::string> Manager::ServerURLs() const {
  std::lock_guard l(urlsMu_);
  return *urls_;
}

bool Manager::HasRelayAddress() const { return !ServerURLs().empty(); }

void Manager::UpdateServerURLs(std::vector<std::string> urls) {
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(urls));
  {
    std::lock_guard l(urlsMu_);
    if (*urls_ == *fresh) return;
    logging::Info("relay URLs changed: {}", listText(*fresh));
    urls_ = fresh;
    ++urlsVersion_;
  }
  strand_.Post([this] { wakeSearch(); });
  // A home relay that is no longer listed is left for one of the list: its
  // loss runs the usual close listeners and the search.
  std::shared_ptr<Client> home;
  {
    std::shared_lock h(homeMu_);
    home = home_;
  }
  if (home && home->Ready() && std::find(fresh->begin(), fresh->end(), home->DialURL()) == fresh->end()) {
    logging::Info("home relay {} is no longer listed, leaving it", home->DialURL());
    runBlocking([home] { (void)home->Close(); });
  }
}

Result<void> Manager::UpdateToken(const std::optional<relaytoken::Token>& token) {
  return tokens_->UpdateToken(token);
}

std::vector<RelayState> Manager::States() const {
  std::vector<RelayState> out;
  std::map<std::string, std::string> failures;
  {
    std::lock_guard l(urlsMu_);
    for (const auto& u : *urls_) out.push_back(RelayState{u, false, false, ""});
    failures = failures_;
  }
  std::shared_lock h(homeMu_);
  for (auto& s : out) {
    if (auto it = failures.find(s.URL); it != failures.end()) s.lastError = it->second;
    if (home_ && home_->DialURL() == s.URL) {
      s.home = true;
      s.online = home_->Ready();
    }
  }
  std::lock_guard f(foreignMu_);
  for (const auto& [addr, t] : foreign_) {
    // A track without a client is still logging in.
    out.push_back(RelayState{addr, false, t->client && t->client->Ready(), ""});
  }
  return out;
}

}  // namespace vl::relaylink
