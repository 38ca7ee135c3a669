// The relay manager: the home relay (picked, kept, brought back) and the
// extra links to foreign relay instances.
//
//   Serve ── pick (<= 7 logins at once, first login wins, spares closed) ── home
//   home lost ── reconnect tries (pool): redial same after 1.5 s if still
//                listed, else/then search with back-off 0, 2, 4 ... 60 s
//   OpenConnAsync ── home instance address? home link : extra link (one login
//               per address, shared, dialled on the pool while the openings
//               that need it wait in its track; failed logins leave no track)
//   sweep (every 60 s, pool): extra links older than 5 s without conns closed
//
// Blocking work (logins, redials, teardowns, sweeps) runs on the manager's
// own BlockingPool; listeners run on the task executor, never under a lock.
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

struct Manager::PickShared {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  size_t done = 0;
  std::shared_ptr<Client> winner;
  bool finished = false;  // the pick returned: later successes are spares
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
  Timer sweep;
  {
    std::lock_guard l(sweepMu_);
    closing_ = true;
    sweep = std::move(sweepTimer_);
  }
  sweep.Stop();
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

std::function<void(const std::string&)> Manager::goneListener() {
  return [alive = alive_](const std::string& url) {
    std::shared_lock l(alive->mu);
    if (alive->m == nullptr) return;
    Manager* m = alive->m;
    m->runBlocking([m, url] { m->handleServerGone(url); });
  };
}

Result<void> Manager::Serve() {
  if (serving_.exchange(true)) return Fail(ErrManagerRunning);
  logging::Debug("relay manager starting, relays: {}", listText(ServerURLs()));
  auto picked = pickServer(ctx_);
  if (picked) {
    setHome(*picked);
  } else {
    runBlocking([this] { reconnectTries(nullptr); });
  }
  armSweep();
  if (!picked) return Fail(picked.error());
  return {};
}

Result<std::shared_ptr<Client>> Manager::pickServer(const Context& ctx) {
  auto limit = Context::WithTimeout(ctx, clock_, opts_.timings.pickLimit);
  const auto urls = ServerURLs();
  logging::Debug("choosing a home relay from {}", listText(urls));
  auto sh = std::make_shared<PickShared>();
  DoneRegistration wake = limit.ctx.OnDone([sh] {
    std::lock_guard l(sh->mu);
    sh->cv.notify_all();
  });

  size_t started = 0;
  for (const auto& url : urls) {
    {
      std::unique_lock l(sh->mu);
      sh->cv.wait(l, [&] { return sh->running < opts_.timings.maxConcurrentLogins || limit.ctx.Done(); });
      if (limit.ctx.Done()) break;
      sh->running++;
    }
    ++started;
    auto job = [this, sh, url, ctx] {
      logging::Info("dialing relay {}", url);
      auto c = Client::New(url, tokens_, peerID_, opts_);
      auto r = c->Connect(ctx);
      // Recorded before the pick hears of this dial, so that what the pick
      // decides and the relay states it leaves agree, and an older pick's
      // failure never lands after a newer pick's success.
      recordError(url, r ? Error("") : r.error());
      std::shared_ptr<Client> spare;
      {
        std::lock_guard l(sh->mu);
        sh->running--;
        sh->done++;
        if (!r) {
          logging::Trace("relay {} unreachable: {}", url, r.error());
        } else {
          logging::Info("relay {} reached", url);
          if (!sh->winner && !sh->finished) {
            sh->winner = c;
          } else {
            spare = c;
          }
        }
        sh->cv.notify_all();
      }
      if (!r) return;
      if (spare) {
        logging::Info("dropping spare relay link to {}", url);
        if (auto e = spare->Close(); !e) logging::Error("could not close spare relay link to {}: {}", url, e.error());
      }
    };
    if (!pool_.TryPost(std::move(job))) {
      std::lock_guard l(sh->mu);
      sh->running--;
      sh->done++;
      recordError(url, ErrPoolFull);
    }
  }

  std::unique_lock l(sh->mu);
  sh->cv.wait(l, [&] { return sh->winner || sh->done == started || limit.ctx.Done(); });
  sh->finished = true;
  auto winner = std::move(sh->winner);
  l.unlock();
  if (winner) {
    limit.cancel();
    logging::Info("home relay is {}", winner->DialURL());
    return winner;
  }
  if (started == urls.size() && sh->done == started) {
    limit.cancel();
    return Fail("no relay accepted the connection");
  }
  Error err = limit.ctx.Err().value_or(ErrDeadlineExceeded);
  limit.cancel();
  return Fail(Wrap("no relay picked in time", err));
}

void Manager::recordError(const std::string& url, const Error& err) {
  std::lock_guard l(urlsMu_);
  if (err.Message().empty()) failures_.erase(url);
  else failures_[url] = err.Message();
}

void Manager::setHome(const std::shared_ptr<Client>& link) {
  std::unique_lock l(homeMu_);
  home_ = link;
  link->SetOnDisconnectListener(goneListener());
}

void Manager::handleServerGone(const std::string& url) {
  // The connections over the lost link have heard already (their listeners
  // go with them); a lost home is brought back.
  std::shared_lock l(homeMu_);
  if (home_ && home_->DialURL() == url) {
    runBlocking([this, lost = home_] { reconnectTries(lost); });
  }
}

void Manager::reconnectTries(std::shared_ptr<Client> lost) {
  if (lost) {
    const auto urls = ServerURLs();
    if (std::find(urls.begin(), urls.end(), lost->DialURL()) != urls.end() &&
        clock_.WaitFor(ctx_, opts_.timings.redialDelay)) {
      logging::Info("redialing home relay {}", lost->DialURL());
      if (auto r = lost->Connect(ctx_); r) {
        notifyReconnected();
        return;
      } else {
        logging::Error("home relay redial failed: {}", r.error());
      }
    }
  }
  ExponentialBackoff b(opts_.timings.search, clock_);
  b.Reset();
  while (!ctx_.Done()) {
    const MonoTime tick = clock_.Now();
    uint64_t listSeen;
    {
      std::lock_guard l(urlsMu_);
      listSeen = urlsVersion_;
    }
    logging::Info("looking for a new home relay");
    auto picked = pickServer(ctx_);
    if (picked) {
      setHome(*picked);
      notifyReconnected();
      return;
    }
    logging::Error("no new home relay found: {}", picked.error());
    auto wait = b.NextWait();
    if (!wait) return;
    // A new relay list ends the pause early.
    auto pause = Context::WithCancel(ctx_);
    {
      std::lock_guard l(urlsMu_);
      if (urlsVersion_ != listSeen) pause.cancel();  // changed during the pick
      wakeSearch_ = pause.cancel;
    }
    (void)clock_.WaitUntil(pause.ctx, tick + *wait);
    {
      std::lock_guard l(urlsMu_);
      wakeSearch_ = CancelFunc();
    }
    pause.cancel();
  }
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
  auto job = [this, address, dial, o = std::move(o)] {
    auto c = Client::New(address, tokens_, peerID_, o);
    if (auto r = c->Connect(ctx_); !r) {
      foreignDialed(address, dial, Fail(r.error()));
      return;
    }
    foreignDialed(address, dial, c);
  };
  if (!pool_.TryPost(std::move(job))) foreignDialed(address, dial, Fail(ErrPoolFull));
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
  std::lock_guard l(sweepMu_);
  if (closing_) return;
  sweepTimer_ = clock_.AfterFunc(opts_.timings.sweepPeriod, [this] {
    runBlocking([this] {
      sweepIdle();
      armSweep();
    });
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
  CancelFunc wake;
  {
    std::lock_guard l(urlsMu_);
    if (*urls_ == *fresh) return;
    logging::Info("relay URLs changed: {}", listText(*fresh));
    urls_ = fresh;
    ++urlsVersion_;
    wake = wakeSearch_;
  }
  // A search pausing between picks tries the new list at once.
  wake();  // a default CancelFunc does nothing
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
