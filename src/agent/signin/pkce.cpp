// The browser flow: the authorization-code grant with PKCE (S256). The
// redirect comes back to a callback server (callback.cpp) that listens on
// loopback only, and only while WaitToken runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/signin/internal.h"
#include "agent/signin/signin.h"
#include "platform/core/netaddr.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::signin {

namespace {

// Signs in through the user's browser and trades the redirect's code for a token.
// NewPKCEAuthorizationFlow picks a callback address with a free port, RequestAuthInfo builds the
// link and stores a fresh state and verifier, and WaitToken or WaitTokenAsync must follow it, as
// they check redirects against those stored values. A Wait object then runs on its strand through
// begin, redirected, exchanged and finish, with the code exchange on the blocking pool. An emptied
// `done` marks it as over.
struct Redirect {
  std::string host;  // the address to listen on: 127.0.0.1 or ::1
  int port = 0;
};

// Where the callback server listens for `url`: the loopback address its
// host names (::1 for an IPv6 host, 127.0.0.1 otherwise).
Result<Redirect> redirectOf(const std::string& url) {
  auto u = profiles::ParseURL("sign-in callback address", url);
  if (!u) return Fail(u.error());
  // The port is what follows the last colon: "localhost:53000" gives 53000. No colon or no digits
  // give 0, which the range check refuses.
  const auto colon = u->Host.rfind(':');
  const int port = colon == std::string::npos ? 0 : std::atoi(u->Host.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return Fail(fmt::format("no usable port in {}", Quote(url)));
  const std::string host = u->Hostname();
  return Redirect{host.find(':') != std::string::npos ? "::1" : "127.0.0.1", port};
}

// Whether something already accepts connections on the port.
bool redirectPortBusy(const std::string& url, Duration limit) {
  auto r = redirectOf(url);
  if (!r) {
    logging::Error("callback redirect URL is not valid: {}", r.error());
    // An unusable address counts as busy, so the choice moves on to the next one.
    return true;
  }
  const bool v6 = r->host == "::1";
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be learned, so the address stays a candidate and a real problem
  // shows when the callback server listens.
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(r->port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(r->port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  bool busy = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    busy = true;
  } else if (errno == EINPROGRESS) {
    // The non-blocking connect is still under way; the socket turns writable when it succeeds or
    // fails, and SO_ERROR tells which: 0 means something accepted, a refusal means the port is
    // free. No result within `limit` counts as free.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit / std::chrono::milliseconds(1))) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      busy = err == 0;
    }
  }
  if (close(fd) != 0 && busy) logging::Error("could not close the callback connection: {}", std::strerror(errno));
  return busy;
}

// Splits at every single blank, so "a  b" gives "a", "" and "b", and an empty string gives one
// empty element.
std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(' ', start);
    // At the last piece `at` is npos, and substr cuts the oversized count down to the rest of the
    // string.
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

class PKCEAuthorizationFlow final : public OAuthFlow {
 public:
  // `redirect` serves three times: in the sign-in link, in the code exchange, where the provider
  // expects the same value again, and as the address to listen on.
  PKCEAuthorizationFlow(engine::PKCEAuthProviderConfig p, std::string redirect, Timings t)
      : p_(std::move(p)), redirect_(std::move(redirect)), t_(t), scopes_(splitBlanks(p_.Scope)) {}

  std::string GetClientID(const Context&) override { return p_.ClientID; }

  // Sends nothing; the result is only the link to open. Calling it again replaces state and
  // verifier, so a redirect from an earlier link no longer matches.
  Result<AuthFlowInfo> RequestAuthInfo(const Context&) override {
    auto state = detail::RandomBytesInHex(24);
    if (!state) return Fail(Wrap("could not make the sign-in state value", state.error()));
    // 64 bytes become 128 hexadecimal digits, the longest verifier PKCE allows. Only its S256 hash
    // goes into the link; the verifier itself is kept for the exchange.
    auto verifier = detail::RandomBytesInHex(64);
    if (!verifier) return Fail(Wrap("the PKCE verifier needs random bytes and none were available", verifier.error()));
    {
      std::lock_guard l(mu_);
      state_ = *state;
      verifier_ = *verifier;
    }
    std::map<std::string, std::string> q{{"response_type", "code"},
                                         {"client_id", p_.ClientID},
                                         {"redirect_uri", redirect_},
                                         {"state", *state},
                                         {"code_challenge_method", "S256"},
                                         {"code_challenge", S256Challenge(*verifier)},
                                         {"audience", p_.Audience}};
    std::string scope;
    for (const auto& s : scopes_) scope += (scope.empty() ? "" : " ") + s;
    if (!scopes_.empty()) q["scope"] = scope;
    // Both parameters ask the provider for a fresh login instead of a silent reuse of its session;
    // at most one is sent.
    if (!p_.DisablePromptLogin) {
      if (p_.LoginFlag.IsPromptLogin()) {
        q["prompt"] = "login";
      } else if (p_.LoginFlag.IsMaxAge0Login()) {
        q["max_age"] = "0";
      }
    }
    std::string url = p_.AuthorizationEndpoint;
    url += url.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [k, v] : q) {
      if (!first) url += '&';
      first = false;
      url += detail::QueryEscape(k) + "=" + detail::QueryEscape(v);
    }
    AuthFlowInfo info;
    info.VerificationURIComplete = url;
    // The link comes with no lifetime from the provider, so the flow names a fixed one.
    info.ExpiresIn = 300;
    return info;
  }

  Result<TokenInfo> WaitToken(const Context& ctx, const AuthFlowInfo& info) override {
    return AwaitCompletion<Result<TokenInfo>>(
        [&](std::function<void(Result<TokenInfo>)> done) { WaitTokenAsync(ctx, info, std::move(done)); });
  }

  // The callback server lives for the wait; its redirects come to the
  // wait's strand, the code exchange runs on the blocking pool and posts
  // its answer back. No thread waits for the browser. The context's end
  // answers at once; an exchange then in flight ends on its own and its
  // answer is dropped.
  void WaitTokenAsync(const Context& ctx, const AuthFlowInfo&, TokenDone done) override {
    auto w = std::make_shared<Wait>(std::static_pointer_cast<PKCEAuthorizationFlow>(shared_from_this()), ctx,
                                    std::move(done));
    // begin runs on the strand too, so the wait's fields are set up and used in one place without
    // a lock.
    w->strand.Post([w] { w->begin(); });
  }

 private:
  static std::string param(const std::map<std::string, std::string>& params, const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  }

  // Takes the lock because RequestAuthInfo may be replacing the state from another thread. The
  // comparison's time does not tell how much of a wrong state was right.
  bool stateMatches(const std::map<std::string, std::string>& params) {
    std::lock_guard l(mu_);
    return detail::ConstantTimeEqual(param(params, "state"), state_);
  }

  // The answer of a redirect that carries this sign-in's state: the error or
  // the code.
  Result<TokenInfo> redeem(const std::map<std::string, std::string>& params) {
    auto param = [&](const char* k) { return PKCEAuthorizationFlow::param(params, k); };
    std::string verifier;
    {
      // The verifier is copied so that the lock is not held during the exchange's network request.
      std::lock_guard l(mu_);
      verifier = verifier_;
    }
    // An error wins over a code. error=access_denied with error_description=cancelled reads
    // "access_denied.cancelled".
    if (!param("error").empty()) return Fail(fmt::format("{}.{}", param("error"), param("error_description")));
    if (param("code").empty()) return Fail("missing code");
    return exchange(param("code"), verifier);
  }

  // Blocks for the whole HTTP request, which is why redirected runs it on the pool. The client is
  // made for this one exchange and presents the provider's client certificate if there is one.
  Result<TokenInfo> exchange(const std::string& code, const std::string& verifier) {
    auto client = NewHTTPClient(p_.ClientCertPair);
    std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"},
                                                          {"code", code},
                                                          {"redirect_uri", redirect_},
                                                          {"client_id", p_.ClientID},
                                                          {"code_verifier", verifier}};
    if (!p_.ClientSecret.empty()) form.emplace_back("client_secret", p_.ClientSecret);
    auto answer = client->PostForm(p_.TokenEndpoint, form);
    if (!answer) return Fail(Wrap("could not exchange the sign-in code", answer.error()));
    if (answer->status < 200 || answer->status > 299)
      return Fail(fmt::format("the sign-in service refused the code (HTTP {}): {}", answer->status, answer->body));
    TokenInfo tok;
    try {
      auto j = nlohmann::json::parse(answer->body);
      // A member that is not a string reads as empty instead of throwing, so a wrongly typed
      // access_token ends in the missing-token error below.
      auto text = [&](const char* k) {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      tok.AccessToken = text("access_token");
      tok.RefreshToken = text("refresh_token");
      tok.TokenType = text("token_type");
      tok.IDToken = text("id_token");
      auto exp = j.find("expires_in");
      if (exp != j.end() && exp->is_number()) tok.ExpiresIn = exp->get<int>();
    } catch (const std::exception& e) {
      return Fail(Wrap("the token answer was not understood", Error(e.what())));
    }
    if (tok.AccessToken.empty()) return Fail("server response missing access_token");
    tok.UseIDToken = p_.UseIDToken;
    // Without a configured audience the token is checked against the client ID.
    const std::string& audience = p_.Audience.empty() ? p_.ClientID : p_.Audience;
    if (auto v = IsValidAccessToken(tok.GetTokenToUse(), audience); !v)
      return Fail(Wrap("the sign-in token was rejected", v.error()));
    tok.Email = AccountEmail(tok.IDToken);
    return tok;
  }

  // One wait; its handlers run on `strand`. It keeps itself until it has
  // answered.
  struct Wait : std::enable_shared_from_this<Wait> {
    Wait(std::shared_ptr<PKCEAuthorizationFlow> f, Context c, TokenDone d)
        : flow(std::move(f)),
          ctx(std::move(c)),
          done(std::move(d)),
          clock(flow->t_.clock ? *flow->t_.clock : SystemClock::Get()),
          strand(flow->t_.executor ? *flow->t_.executor : WorkerPool::Shared()) {}
    ~Wait() {
      ended.Release();
      pageLimit.Stop();
    }

    void begin() {
      // The context's, server's and page timer's callbacks hold the wait weakly, so this pointer
      // keeps it alive while the browser is open. finish must clear it, or the wait would never be
      // freed.
      self = shared_from_this();
      std::weak_ptr<Wait> weak = self;
      ended = ctx.OnDone([weak] {
        if (auto p = weak.lock()) p->strand.Post([p] { p->contextEnded(); });
      });
      // Comes after the registration, so an end between the two is not missed; a second report
      // finds `done` empty.
      if (ctx.Done()) return contextEnded();
      auto where = redirectOf(flow->redirect_);
      if (!where) return finish(Fail(Wrap("the sign-in callback address is not valid", where.error())));
      auto at = AddrPort::Parse(JoinHostPort(where->host, std::to_string(where->port)));
      if (!at) return finish(Fail(Wrap("the sign-in callback address is not valid", at.error())));
      // Loopback only: the redirect comes from a browser on this machine.
      detail::CallbackDeps deps;
      deps.clock = &clock;
      deps.executor = flow->t_.executor;
      deps.readLimit = flow->t_.callbackRead;
      auto s = detail::CallbackServer::Listen(
          *at,
          [weak](detail::CallbackRequest req) {
            // Posting moves the request from the server's strand to the wait's. A redirect that
            // arrives while begin still runs is thus handled only after `server` is stored, and
            // finish can call Close, which must not run on the server's strand.
            if (auto p = weak.lock()) p->strand.Post([p, req = std::move(req)]() mutable { p->redirected(std::move(req)); });
          },
          deps);
      if (!s) return finish(Fail(Wrap("could not listen for the sign-in callback", s.error())));
      server = std::move(*s);
    }

    void redirected(detail::CallbackRequest req) {
      if (!done) return;
      // Any local process can reach the callback: a redirect without this
      // sign-in's state is not the browser's, and the wait goes on.
      if (!flow->stateMatches(req.params)) {
        logging::Warn("a sign-in callback without this sign-in's state was turned away");
        // No callback is needed: the wait goes on whether or not this page is read.
        server->Respond(req.conn, RenderPKCEResult("invalid state"), nullptr);
        return;
      }
      if (exchanging) {
        logging::Debug("a second sign-in redirect arrived while the code was being exchanged; it is not answered");
        // Its connection stays open until finish closes the server.
        return;
      }
      exchanging = true;
      BlockingPool& pool = flow->t_.blocking ? *flow->t_.blocking : BlockingPool::Shared();
      const uint64_t conn = req.conn;
      // The task owns the wait, so the flow and strand outlive the request even when the context
      // ends first. `conn` travels along to tell exchanged which connection gets the page.
      const bool posted = pool.TryPost([p = shared_from_this(), conn, params = std::move(req.params)] {
        Result<TokenInfo> r = p->flow->redeem(params);
        p->strand.Post([p, conn, r = std::move(r)]() mutable { p->exchanged(conn, std::move(r)); });
      });
      // A full pool takes the ordinary way out, so the browser still gets a page with the error.
      if (!posted) exchanged(conn, Fail(Wrap("the code could not be exchanged", ErrPoolFull)));
    }

    // The page is shown before the server goes; a browser that does not
    // read it holds the sign-in up for the page limit at most.
    void exchanged(uint64_t conn, Result<TokenInfo> r) {
      // When the context ended during the exchange, finish has already closed the server and
      // answered, and this result is dropped.
      if (!done) return;
      // The page is made before the next line moves `r` away. Success passes no message, failure
      // passes the error's.
      std::string page = RenderPKCEResult(r ? std::nullopt : std::optional(r.error().Message()));
      outcome = r ? std::move(r) : Result<TokenInfo>(Fail(Wrap("browser sign-in failed", r.error())));
      std::weak_ptr<Wait> weak = self;
      // Runs when the page is written, when the browser's connection is gone, or when the page
      // limit expires. Whichever comes first delivers the outcome; a later one finds `done` empty
      // in finish.
      auto shown = [weak] {
        if (auto p = weak.lock()) p->strand.Post([p] { p->finish(std::move(*p->outcome)); });
      };
      server->Respond(conn, std::move(page), shown);
      pageLimit = clock.PostAfter(flow->t_.serverShutdown, strand, shown);
    }

    // The sign-in's outcome, when it is known, still counts.
    void contextEnded() {
      // Once the exchange has answered, a context that ends while the page is still being shown
      // does not turn a completed sign-in into a failure.
      if (outcome) return finish(std::move(*outcome));
      finish(Fail(*ctx.Err()));
    }

    void finish(Result<TokenInfo> r) {
      if (!done) return;
      ended.Release();
      pageLimit.Stop();
      // Closed before the caller hears the result, so the callback port is no longer listened on
      // by then. `server` is null when begin failed before listening.
      if (server) server->Close();
      auto d = std::exchange(done, nullptr);
      // `self` may be the last owner; the local copy keeps the wait alive until the callback has
      // returned.
      auto keep = std::move(self);
      d(std::move(r));
    }

    const std::shared_ptr<PKCEAuthorizationFlow> flow;
    const Context ctx;
    TokenDone done;  // empty once answered
    Clock& clock;
    std::shared_ptr<Wait> self;  // until answered
    std::unique_ptr<detail::CallbackServer> server;
    // Set by the first redirect with the right state and never reset: a wait tries one code only.
    bool exchanging = false;
    std::optional<Result<TokenInfo>> outcome;  // the exchange's, once known
    Timer pageLimit;
    DoneRegistration ended;
    // Last: closed first.
    Strand strand;
  };

  engine::PKCEAuthProviderConfig p_;
  const std::string redirect_;
  Timings t_;
  const std::vector<std::string> scopes_;
  // Guards state_ and verifier_, which RequestAuthInfo writes while a wait's strand or a pool
  // thread may read them.
  std::mutex mu_;
  std::string state_, verifier_;
};

}  // namespace

// Takes the first address whose port nobody answers on: with 53000 in use and 54000 free, the
// second is chosen. The port is not reserved, so another program can still take it before the wait
// starts, and listening then fails.
Result<std::shared_ptr<OAuthFlow>> NewPKCEAuthorizationFlow(engine::PKCEAuthProviderConfig provider, Timings t) {
  std::string chosen;
  for (const auto& url : provider.RedirectURLs) {
    if (!redirectPortBusy(url, t.portProbe)) {
      chosen = url;
      break;
    }
  }
  // Also reached when the provider lists no address at all; the brackets in the message are then
  // empty.
  if (chosen.empty()) {
    std::string list;
    for (const auto& u : provider.RedirectURLs) list += (list.empty() ? "" : " ") + Quote(u);
    return Fail(fmt::format("no free port among the sign-in callback addresses [{}]", list));
  }
  return std::shared_ptr<OAuthFlow>(std::make_shared<PKCEAuthorizationFlow>(std::move(provider), chosen, t));
}

}  // namespace vl::signin
