// The device-code flow: the device authorization grant, spoken by the agent
// itself with form posts to the provider's endpoints.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/signin/internal.h"
#include "agent/signin/signin.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::signin {

namespace {

// Asks the provider for a device code, then polls the token endpoint until the user has approved
// or refused the sign-in. RequestAuthInfo yields the codes and links, and the caller hands that
// AuthFlowInfo back to WaitToken or WaitTokenAsync, since the flow itself stores none of it. Each
// wait is a Wait object that goes round through arm, poll and answered on its strand, with the
// HTTP request itself on the blocking pool, until finish delivers the result. An emptied `done`
// marks the wait as over, and whatever arrives later is ignored.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A missing or null member reads as empty; a member of another type throws, so calls belong inside
// the callers' try blocks.
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}
// Like textOf, with 0 for a missing or null member; a number sent as a string, such as "5",
// throws.
int intOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  return it->get<int>();
}

// An empty `error` means that the provider issued a token and `token` is filled in; otherwise
// `error` holds the provider's code, which Wait::answered acts on.
struct TokenAnswer {
  std::string error, description;
  TokenInfo token;
};

class DeviceAuthorizationFlow final : public OAuthFlow {
 public:
  DeviceAuthorizationFlow(engine::DeviceAuthProviderConfig p, Timings t, std::unique_ptr<HTTPClient> c)
      : p_(std::move(p)), t_(t), client_(std::move(c)) {}

  std::string GetClientID(const Context&) override { return p_.ClientID; }

  Result<AuthFlowInfo> RequestAuthInfo(const Context&) override {
    auto answer = client_->PostForm(p_.DeviceAuthEndpoint, {{"client_id", p_.ClientID},
                                                            {"audience", p_.Audience},
                                                            {"scope", WithAccountScopes(p_.Scope)}});
    if (!answer) return Fail(Wrap("the device-code request did not go through", answer.error()));
    if (answer->status != 200)
      return Fail(fmt::format("the sign-in service refused the device-code request (HTTP {}): {}", answer->status,
                              answer->body));
    AuthFlowInfo info;
    try {
      auto j = nlohmann::json::parse(answer->body);
      info.DeviceCode = textOf(j, "device_code");
      info.UserCode = textOf(j, "user_code");
      info.VerificationURI = textOf(j, "verification_uri");
      info.VerificationURIComplete = textOf(j, "verification_uri_complete");
      info.ExpiresIn = intOf(j, "expires_in");
      info.Interval = intOf(j, "interval");
    } catch (const std::exception& e) {
      return Fail(Wrap("the device-code answer was not understood", Error(e.what())));
    }
    // The complete link carries the user code and is optional for providers. Falling back to the
    // plain one gives callers a link to open, but the user then has to type UserCode.
    if (info.VerificationURIComplete.empty()) info.VerificationURIComplete = info.VerificationURI;
    return info;
  }

  Result<TokenInfo> WaitToken(const Context& ctx, const AuthFlowInfo& info) override {
    return AwaitCompletion<Result<TokenInfo>>(
        [&](std::function<void(Result<TokenInfo>)> done) { WaitTokenAsync(ctx, info, std::move(done)); });
  }

  // The polling interval is a timer on the wait's strand and each token
  // request runs on the blocking pool, posting its answer back: no thread
  // waits through the interval. The context's end answers at once; a token
  // request then in flight ends on its own and its answer is dropped.
  void WaitTokenAsync(const Context& ctx, const AuthFlowInfo& info, TokenDone done) override {
    // shared_from_this needs a flow that a shared_ptr owns, which NewDeviceAuthorizationFlow
    // provides. The wait holds the flow and its own copies of ctx and info, so the caller may let
    // go of them.
    auto w = std::make_shared<Wait>(std::static_pointer_cast<DeviceAuthorizationFlow>(shared_from_this()), ctx, info,
                                    std::move(done));
    // A provider that names no interval gets the standard's 5 seconds, never
    // a poll without pause.
    w->interval = info.Interval > 0 ? Duration(std::chrono::seconds(info.Interval)) : t_.defaultInterval;
    // Setting up on the strand keeps `ended`, `timer` and `done` from being touched by two
    // threads. The context's callback holds the wait weakly because the wait owns that
    // registration; a strong pointer would be a cycle.
    w->strand.Post([w] {
      std::weak_ptr<Wait> weak = w;
      w->ended = w->ctx.OnDone([weak] {
        if (auto p = weak.lock()) p->strand.Post([p] { p->finish(Fail(*p->ctx.Err())); });
      });
      // Checked after the registration, so a context that ends in between is not missed. Should
      // both paths report the end, the second finish does nothing.
      if (auto e = w->ctx.Err()) return w->finish(Fail(*e));
      w->arm();
    });
  }

 private:
  // One wait; its handlers run on `strand`. Kept alive by the pending timer
  // or token request.
  struct Wait : std::enable_shared_from_this<Wait> {
    // `clock` and `strand` are initialized from flow->t_, so `flow` must stay declared before
    // them.
    Wait(std::shared_ptr<DeviceAuthorizationFlow> f, Context c, AuthFlowInfo i, TokenDone d)
        : flow(std::move(f)),
          ctx(std::move(c)),
          info(std::move(i)),
          done(std::move(d)),
          clock(flow->t_.clock ? *flow->t_.clock : SystemClock::Get()),
          strand(flow->t_.executor ? *flow->t_.executor : WorkerPool::Shared()) {}
    ~Wait() {
      ended.Release();
      timer.Stop();
    }

    // The first request also comes a full interval after the start. The timer's handler owns the
    // wait, which is what keeps it alive between polls.
    void arm() {
      timer = clock.PostAfter(interval, strand, [self = shared_from_this()] { self->poll(); });
    }
    void poll() {
      if (!done) return;
      BlockingPool& pool = flow->t_.blocking ? *flow->t_.blocking : BlockingPool::Shared();
      // The request blocks, so it runs off the strand; its answer is posted back because `done`
      // and `interval` belong to the strand.
      const bool posted = pool.TryPost([self = shared_from_this()] {
        auto answer = self->flow->poll(self->info);
        self->strand.Post([self, answer = std::move(answer)]() mutable { self->answered(std::move(answer)); });
      });
      // A full pool costs one interval and does not end the sign-in.
      if (!posted) {
        logging::Debug("the token request waits for the next interval: the blocking pool is full");
        arm();
      }
    }
    // Sorts an answer into three outcomes: a token finishes the wait, authorization_pending and
    // slow_down arm the timer again, and anything else ends it with an error. A request that
    // failed outright is not retried.
    void answered(Result<TokenAnswer> answer) {
      if (!done) return;
      if (!answer) return finish(Fail(Wrap("device-code sign-in stopped", answer.error())));
      if (answer->error.empty()) {
        TokenInfo tok = std::move(answer->token);
        // Set before GetTokenToUse is called, so that the token being checked is the one this
        // provider is configured to use.
        tok.UseIDToken = flow->p_.UseIDToken;
        if (auto v = IsValidAccessToken(tok.GetTokenToUse(), flow->p_.Audience); !v)
          return finish(Fail(Wrap("the sign-in token was rejected", v.error())));
        tok.Email = AccountEmail(tok.IDToken);
        return finish(std::move(tok));
      }
      if (answer->error == "authorization_pending") return arm();
      if (answer->error == "slow_down") {
        // The longer interval stays for the rest of the wait: with a step of 5 seconds, 5 becomes
        // 10 and a second slow_down makes it 15.
        interval += flow->t_.slowDownStep;
        logging::Debug("the sign-in service asked to poll more slowly, every {}", FormatDuration(interval));
        return arm();
      }
      // An answer without a description still says what went wrong.
      finish(Fail(answer->description.empty() ? answer->error : answer->description));
    }
    void finish(Result<TokenInfo> r) {
      if (!done) return;
      timer.Stop();
      ended.Release();
      // `done` is emptied before the call, so a late timer, answer or context end finds the wait
      // over and the callback runs once.
      auto d = std::exchange(done, nullptr);
      d(std::move(r));
    }

    const std::shared_ptr<DeviceAuthorizationFlow> flow;
    const Context ctx;
    const AuthFlowInfo info;
    TokenDone done;  // empty once answered
    Clock& clock;
    Strand strand;
    Duration interval{};
    Timer timer;
    DoneRegistration ended;
  };

  Result<TokenAnswer> poll(const AuthFlowInfo& info) {
    auto answer = client_->PostForm(
        p_.TokenEndpoint, {{"client_id", p_.ClientID}, {"grant_type", std::string(kDeviceGrant)},
                           {"device_code", info.DeviceCode}});
    if (!answer) return Fail(Wrap("the token request did not go through", answer.error()));
    // Statuses below 500 go on to the parser, because the standard sends authorization_pending and
    // slow_down as JSON in a 400 answer.
    if (answer->status >= 500)
      return Fail(fmt::format("the sign-in service could not issue a token: {}", answer->body));
    TokenAnswer out;
    try {
      auto j = nlohmann::json::parse(answer->body);
      out.error = textOf(j, "error");
      out.description = textOf(j, "error_description");
      out.token.AccessToken = textOf(j, "access_token");
      out.token.RefreshToken = textOf(j, "refresh_token");
      out.token.IDToken = textOf(j, "id_token");
      out.token.TokenType = textOf(j, "token_type");
      out.token.ExpiresIn = intOf(j, "expires_in");
    } catch (const std::exception& e) {
      // The body is not shown: a token answer may hold a token.
      return Fail(Wrap("the token answer was not understood", Error(e.what())));
    }
    return out;
  }

  engine::DeviceAuthProviderConfig p_;
  Timings t_;
  std::unique_ptr<HTTPClient> client_;
};

}  // namespace

std::shared_ptr<OAuthFlow> NewDeviceAuthorizationFlow(engine::DeviceAuthProviderConfig provider, Timings t,
                                                      std::unique_ptr<HTTPClient> client) {
  if (!client) client = NewHTTPClient();
  return std::make_shared<DeviceAuthorizationFlow>(std::move(provider), t, std::move(client));
}

}  // namespace vl::signin
