// Scripted control-server calls and sign-in flows for the enrolment
// operations' tests.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "agent/daemon/daemon.h"

namespace vl::daemon::testing {

// One login as the fake saw it.
struct LoginCall {
  // The login lambda fills this struct by position, so the fields must stay in this order.
  // deviceName comes from the call's context and is empty when the context has none; the last
  // three strings but one and the flag come from the Config.
  std::string key, token, idToken, privateKey, approvalNote, deviceName, selectedAccount;
  bool askApprovalAgain = false;
};

// The answers of the control server, taken in order; a call past the end
// of a list succeeds (logins, notes) or answers `tenants`. With `silent`
// set, a login never answers: it ends with its context. Each answer is
// posted to the caller's executor. Thread-safe.
class FakeControl {
 public:
  // The calls pop these under mu_, but a test fills them without it, so script them before a call
  // that uses them can be running.
  std::deque<Result<void>> logins;
  std::deque<Result<void>> notes;
  // Not used up by a call: while set, each tenant listing fails with it, whatever `tenants` holds.
  std::optional<Error> tenantsFail;
  std::vector<controllink::Tenant> tenants;
  std::atomic<bool> silent{false};

  LoginCalls Calls() {
    LoginCalls c;
    // The lambdas capture this fake by pointer, so it must outlive the returned calls.
    c.loginDevice = [this](const Context& ctx, const Config& cfg, std::string key, std::string token,
                           std::string idToken, Executor& owner, CallDone<void> done) {
      Result<void> r;
      {
        std::lock_guard lk(mu_);
        const auto* name = ctx.ValueAs<std::string>("deviceName");
        // Recorded before the answer is chosen, so held and failing logins show up in
        // LoginCallsMade too.
        loginCalls_.push_back({key, token, idToken, cfg.PrivateKey, cfg.ApprovalNote, name ? *name : "",
                               cfg.SelectedAccountID, cfg.AskApprovalAgain});
        // Leaves before the list is touched, so scripted answers stay queued for logins made after
        // `silent` is cleared.
        if (silent) return hold(ctx, owner, std::move(done));
        if (!logins.empty()) {
          r = logins.front();
          logins.pop_front();
        }
      }
      // Posted after mu_ is released, so a completion may call back into this fake without
      // deadlock. With nothing scripted, r is still the default success.
      owner.Post([done = std::move(done), r] { done(r); });
    };
    c.setApprovalNote = [this](const Context&, const Config&, std::string note, Executor& owner,
                               CallDone<void> done) {
      Result<void> r;
      {
        std::lock_guard lk(mu_);
        sentNotes_.push_back(std::move(note));
        if (!notes.empty()) {
          r = notes.front();
          notes.pop_front();
        }
      }
      owner.Post([done = std::move(done), r] { done(r); });
    };
    c.listTenants = [this](const Context&, const Config&, std::string token, Executor& owner,
                           CallDone<std::vector<controllink::Tenant>> done) {
      // Result needs some starting value here; the assignment under the lock replaces it on both
      // paths.
      Result<std::vector<controllink::Tenant>> r = Fail("unset");
      {
        std::lock_guard lk(mu_);
        listTokens_.push_back(std::move(token));
        r = tenantsFail ? Result<std::vector<controllink::Tenant>>(Fail(*tenantsFail)) : tenants;
      }
      owner.Post([done = std::move(done), r] { done(r); });
    };
    return c;
  }
  std::vector<LoginCall> LoginCallsMade() {
    std::lock_guard lk(mu_);
    return loginCalls_;
  }
  std::vector<std::string> SentNotes() {
    std::lock_guard lk(mu_);
    return sentNotes_;
  }
  std::vector<std::string> ListTokens() {
    std::lock_guard lk(mu_);
    return listTokens_;
  }
  // Logins held now (silent ones whose context has not ended).
  size_t Held() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // Entries stay in held_ after they are answered, so what counts is a `done` that is still set.
    // The lock order is mu_, then the entry's mu.
    for (auto& h : held_) {
      std::lock_guard l(h->mu);
      n += h->done ? 1 : 0;
    }
    return n;
  }

 private:
  struct HeldLogin {
    Context ctx = Context::Background();
    std::mutex mu;
    CallDone<void> done;
    DoneRegistration ended;
  };
  // mu_ held.
  void hold(const Context& ctx, Executor& owner, CallDone<void> done) {
    // The entry is complete and stored before OnDone, since the callback needs `done` and `ctx` in
    // place. held_ keeps it for the fake's lifetime, which is why a raw pointer is enough.
    auto h = std::make_shared<HeldLogin>();
    h->ctx = ctx;
    h->done = std::move(done);
    held_.push_back(h);
    HeldLogin* raw = h.get();
    h->ended = ctx.OnDone([raw, &owner] {
      CallDone<void> d;
      {
        // Takes only the entry's own lock: mu_ is held while this callback is being registered.
        std::lock_guard l(raw->mu);
        // Emptying `done` makes the answer happen at most once and takes the login out of Held().
        d = std::exchange(raw->done, nullptr);
      }
      if (d) owner.Post([d, err = *raw->ctx.Err()] { d(Fail(err)); });
    });
  }

  std::mutex mu_;
  std::vector<LoginCall> loginCalls_;
  std::vector<std::string> sentNotes_;
  std::vector<std::string> listTokens_;
  std::vector<std::shared_ptr<HeldLogin>> held_;
};

// What the fake identity provider does. Thread-safe.
struct FakeProviderWorld {
  // Each flow copies this when it is made, so a change reaches only flows made later.
  std::string clientID = "client-1";
  std::atomic<int> flowsMade{0};
  std::atomic<int> infoRequests{0};
  std::atomic<int> waitsStarted{0};
  std::optional<Error> newFlowFails;
  // The answer of the next WaitToken; none: it waits until its context ends.
  std::mutex mu;
  // Copied, not used up: each wait that starts while it is set gets the same answer. Setting it
  // does not wake waits already pending; those end only with their context.
  std::optional<Result<TokenInfo>> token;
  int expiresIn = 300;
  bool deviceCode = false;
};

// Keeps its counters and script in the shared world, so a test sees the sum over all flows; only
// the client ID and the pending waits belong to one flow.
class FakeFlow final : public OAuthFlow {
 public:
  explicit FakeFlow(FakeProviderWorld& w) : w_(w) {}
  std::string GetClientID(const Context&) override { return clientID_; }
  Result<AuthFlowInfo> RequestAuthInfo(const Context&) override {
    // The count runs across flows: the second request overall yields "device-2" and "CODE-2", even
    // when another flow made the first.
    const int n = ++w_.infoRequests;
    AuthFlowInfo info;
    info.ExpiresIn = w_.expiresIn;
    info.VerificationURIComplete = "https://idp.test/authorize?n=" + std::to_string(n);
    if (w_.deviceCode) {
      info.DeviceCode = "device-" + std::to_string(n);
      info.UserCode = "CODE-" + std::to_string(n);
      info.VerificationURI = "https://idp.test/device";
      info.Interval = 5;
    }
    return info;
  }
  Result<TokenInfo> WaitToken(const Context& ctx, const AuthFlowInfo&) override {
    ++w_.waitsStarted;
    // An ended context wins over a scripted token.
    if (ctx.Done()) return Fail(*ctx.Err());
    {
      std::lock_guard lk(w_.mu);
      if (w_.token) return *w_.token;
    }
    // Blocks the calling thread, with w_.mu already released so that other waits and the test can
    // go on.
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  // Holds no thread: a scripted token answers at once, else the context's
  // end does.
  void WaitTokenAsync(const Context& ctx, const AuthFlowInfo&, TokenDone done) override {
    ++w_.waitsStarted;
    {
      std::lock_guard lk(w_.mu);
      // With a token set but the context already ended, this falls through to the registration
      // below, which reports the context's error instead.
      if (w_.token && !ctx.Done()) {
        Result<TokenInfo> t = *w_.token;
        return done(std::move(t));
      }
    }
    auto p = std::make_shared<PendingWait>();
    p->ctx = ctx;
    p->done = std::move(done);
    PendingWait* raw = p.get();
    {
      // Stored first, because the callback holds only a raw pointer and relies on pending_ to keep
      // the entry alive.
      std::lock_guard lk(mu_);
      pending_.push_back(p);
    }
    p->ended = ctx.OnDone([raw] {
      auto d = std::exchange(raw->done, nullptr);
      if (d) d(Fail(*raw->ctx.Err()));
    });
  }

 private:
  struct PendingWait {
    Context ctx = Context::Background();
    TokenDone done;
    DoneRegistration ended;
  };
  std::mutex mu_;
  std::vector<std::shared_ptr<PendingWait>> pending_;
  FakeProviderWorld& w_;
  // Declared after w_, because members are initialised in declaration order and this one reads
  // through that reference.
  const std::string clientID_ = w_.clientID;
};

inline OAuthFlowFactory FakeFlows(FakeProviderWorld& w) {
  return [&w](const Context&, const Config&) -> Result<std::shared_ptr<OAuthFlow>> {
    // A scripted failure returns before flowsMade is raised, so that counter covers only flows
    // really handed out.
    if (w.newFlowFails) return Fail(*w.newFlowFails);
    ++w.flowsMade;
    return std::shared_ptr<OAuthFlow>(std::make_shared<FakeFlow>(w));
  };
}

}  // namespace vl::daemon::testing
