// Both sign-in flows against the test identity provider and control server
// on loopback: the choice of flow, the browser flow's URL, callback and code
// exchange, the device-code polling on a fake clock, and the token checks.
#include "agent/signin/signin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/signin/browser.h"
#include "agent/signin/internal.h"
#include "platform/core/executor.h"
#include "platform/core/poller.h"
#include "platform/core/testing/threads.h"
#include "platform/core/text.h"
#include "testing/controlserver/controlserver.h"
#include "testing/idp/idp.h"

namespace vl::signin {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on loopback, on a free port or a given one.
class Listener {
 public:
  explicit Listener(int port = 0, const char* addr = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) ADD_FAILURE() << "bind";
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that nothing listens on right now.
int freePort() { return Listener().Port(); }

bool connects(const char* addr, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::map<std::string, std::string> queryOf(const std::string& link) {
  std::map<std::string, std::string> out;
  httplib::Params params;
  httplib::detail::parse_query_text(link.substr(link.find('?') + 1), params);
  for (auto& [k, v] : params) out[k] = v;
  return out;
}

// GET `link` as a browser would, following redirects; the last page.
httplib::Result browse(const std::string& link) {
  const auto slash = link.find('/', 8);
  httplib::Client c(link.substr(0, slash));
  c.set_follow_location(true);
  c.set_read_timeout(30, 0);
  return c.Get(link.substr(slash));
}

engine::PKCEAuthProviderConfig browserSettings(const idp::IdentityProvider& p, std::vector<std::string> redirects) {
  engine::PKCEAuthProviderConfig c;
  c.ClientID = p.Settings().clientID;
  c.Audience = p.Settings().audience;
  c.AuthorizationEndpoint = p.AuthorizeURL();
  c.TokenEndpoint = p.TokenURL();
  c.Scope = "openid email";
  c.RedirectURLs = std::move(redirects);
  return c;
}

engine::DeviceAuthProviderConfig deviceSettings(const idp::IdentityProvider& p) {
  engine::DeviceAuthProviderConfig c;
  c.ClientID = p.Settings().clientID;
  c.Audience = p.Settings().audience;
  c.DeviceAuthEndpoint = p.DeviceCodeURL();
  c.TokenEndpoint = p.TokenURL();
  c.Scope = "openid";
  return c;
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(idp_.Start().has_value()); }
  idp::IdentityProvider idp_{{}};
};

TEST_F(SignInTest, ControlServerChoosesTheFlow) {
  controlserver::ControlServer control({});
  ASSERT_TRUE(control.Start().has_value());
  profiles::Config cfg;
  cfg.PrivateKey = profiles::GenerateKey();
  cfg.ManagementURL = profiles::ParseURL("Management URL", "http://" + control.Address()).value();
  controlserver::SignInProvider offer;
  offer.clientID = idp_.Settings().clientID;
  offer.audience = idp_.Settings().audience;
  offer.authorizeURL = idp_.AuthorizeURL();
  offer.tokenURL = idp_.TokenURL();
  offer.deviceCodeURL = idp_.DeviceCodeURL();
  offer.redirectURLs = {url(freePort())};

  const auto start = [&]() -> Result<AuthFlowInfo> {
    auto flow = NewOAuthFlow(Context::Background(), cfg);
    if (!flow) return Fail(flow.error());
    return (*flow)->RequestAuthInfo(Context::Background());
  };

  control.SetSignInProvider(offer);
  auto browser = start();
  ASSERT_TRUE(browser) << browser.error().Message();
  EXPECT_TRUE(browser->VerificationURIComplete.starts_with(idp_.AuthorizeURL() + "?"));
  EXPECT_EQ(browser->ExpiresIn, 300);
  EXPECT_TRUE(browser->UserCode.empty());

  offer.browser = false;
  control.SetSignInProvider(offer);
  auto device = start();
  ASSERT_TRUE(device) << device.error().Message();
  EXPECT_FALSE(device->UserCode.empty());
  EXPECT_EQ(device->VerificationURIComplete, idp_.URL() + "/device?user_code=" + device->UserCode);

  control.SetSignInProvider(std::nullopt);
  auto none = start();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with(
      "the control plane offers no SSO sign-in. Enroll this device with an enrollment key instead, see https://"))
      << none.error().Message();
  EXPECT_TRUE(none.error().Message().ends_with("/en/manage/enrollment-keys/"));

  control.FailNext("GetDeviceCodeConfig", {RpcCode::Unimplemented, "unknown method", {}});
  auto old = start();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(), "the control plane at " + cfg.ManagementURL->String() +
                                       " does not support SSO sign-in, update it or enroll with an enrollment key "
                                       "instead");
}

TEST_F(SignInTest, AuthorizationURLCarriesChallengeAudienceAndPrompt) {
  const struct {
    uint8_t flag;
    bool disable;
    std::optional<std::string> prompt, maxAge;
  } cases[] = {
      {0, false, "login", std::nullopt},
      {1, false, std::nullopt, "0"},
      {2, false, std::nullopt, std::nullopt},
      {0, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = browserSettings(idp_, {url(freePort())});
    s.LoginFlag = loginflags::LoginFlag(c.flag);
    s.DisablePromptLogin = c.disable;
    auto flow = NewPKCEAuthorizationFlow(s);
    ASSERT_TRUE(flow);
    auto info = (*flow)->RequestAuthInfo(Context::Background());
    ASSERT_TRUE(info);
    auto q = queryOf(info->VerificationURIComplete);
    SCOPED_TRACE(info->VerificationURIComplete);
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["code_challenge_method"], "S256");
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    EXPECT_EQ(q["audience"], idp_.Settings().audience);
    EXPECT_EQ(q["scope"], "openid email");
    EXPECT_EQ(q["state"].size(), 48u);
    EXPECT_EQ(q.count("prompt") ? std::optional(q["prompt"]) : std::nullopt, c.prompt);
    EXPECT_EQ(q.count("max_age") ? std::optional(q["max_age"]) : std::nullopt, c.maxAge);
  }
}

TEST_F(SignInTest, RedirectPortChoice) {
  Listener taken;
  const int free = freePort();
  auto flow = NewPKCEAuthorizationFlow(browserSettings(idp_, {"::not a url", url(taken.Port()), url(free)}));
  ASSERT_TRUE(flow);
  auto info = (*flow)->RequestAuthInfo(Context::Background());
  ASSERT_TRUE(info);
  EXPECT_EQ(queryOf(info->VerificationURIComplete)["redirect_uri"], url(free));

  Listener other;
  auto none = NewPKCEAuthorizationFlow(browserSettings(idp_, {url(taken.Port()), url(other.Port())}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no free port among the sign-in callback addresses [\"" + url(taken.Port()) +
                                        "\" \"" + url(other.Port()) + "\"]");
}

// Runs a browser sign-in: starts the wait, lets `browser` act on the link
// (with the callback port) and returns the wait's outcome.
Result<TokenInfo> browserSignIn(engine::PKCEAuthProviderConfig s,
                                const std::function<void(const std::string& link, int port)>& browser,
                                const Context& parent = Context::Background()) {
  const int port = freePort();
  s.RedirectURLs = {url(port)};
  auto flow = NewPKCEAuthorizationFlow(s);
  if (!flow) return Fail(flow.error());
  auto info = (*flow)->RequestAuthInfo(Context::Background());
  if (!info) return Fail(info.error());
  auto [ctx, cancel] = Context::WithCancel(parent);
  auto wait = std::async(std::launch::async, [&, f = *flow] { return f->WaitToken(ctx, *info); });
  // The callback server is up once the port answers.
  while (!connects("127.0.0.1", port)) {
    if (wait.wait_for(0s) == std::future_status::ready) return wait.get();
    std::this_thread::yield();
  }
  browser(info->VerificationURIComplete, port);
  return wait.get();
}

TEST_F(SignInTest, BrowserSignInExchangesTheCodeWithTheVerifier) {
  std::string page;
  bool everyAddress = true;
  auto tok = browserSignIn(browserSettings(idp_, {}), [&](const std::string& link, int port) {
    // Loopback only: another loopback address finds nothing listening.
    everyAddress = connects("127.0.0.2", port);
    auto stray = browse(url(port) + "favicon.ico");  // does not end the wait
    ASSERT_TRUE(stray);
    EXPECT_EQ(stray->status, 404);
    auto res = browse(link);
    ASSERT_TRUE(res);
    page = res->body;
  });
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_FALSE(everyAddress);
  EXPECT_TRUE(idp_.Issued(tok->AccessToken));
  EXPECT_EQ(tok->Email, "ada@example.test");
  EXPECT_NEAR(tok->ExpiresIn, 3600, 5);
  EXPECT_NE(page.find("You are signed in"), std::string::npos);
  EXPECT_NE(page.find("<title>Veltrana sign-in complete</title>"), std::string::npos);
  // The provider checked the verifier against the challenge it was sent.
  auto exchanges = idp_.RequestsTo("/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].params["code_verifier"].size(), 128u);
}

// A TCP connection to 127.0.0.1:`port`, or -1.
int dialLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// Sends `request` as it stands on a new connection; the answer's status line.
std::string rawRequest(int port, const std::string& request) {
  const int fd = dialLoopback(port);
  std::string answer;
  if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Besides the pools' threads, which come and go with the process's load.
size_t threadCount() {
  return ThreadNamesBesidesThePools().size();
}

TEST_F(SignInTest, BrowserWaitEndsWithItsContextAndIgnoresOtherRequests) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::string> statuses;
  int callbackPort = 0, half = -1;
  // The callback server runs on the process's poller and worker pool: the
  // wait adds no thread beyond the one the test waits on.
  (void)Poller::Shared();
  (void)WorkerPool::Shared();
  {  // and the clock's timer thread, which the read limit of each connection uses
    std::promise<void> fired;
    auto timer = SystemClock::Get().PostAfter(std::chrono::milliseconds(1), WorkerPool::Shared(),
                                              [&] { fired.set_value(); });
    fired.get_future().wait();
  }
  const size_t threadsBefore = threadCount();
  size_t threadsDuring = 0;
  auto tok = browserSignIn(browserSettings(idp_, {}), [&](const std::string&, int port) {
    threadsDuring = threadCount();
    callbackPort = port;
    // None of these is a redirect of the sign-in: each is answered, none
    // ends the wait.
    statuses.push_back(rawRequest(port, "POST /?state=x&code=y HTTP/1.1\r\nHost: a\r\n\r\n"));
    statuses.push_back(rawRequest(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"));
    statuses.push_back(rawRequest(port, "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"));
    statuses.push_back(rawRequest(port, "nonsense\r\n\r\n"));
    // A connection that never finishes its request holds nothing up.
    half = dialLoopback(port);
    EXPECT_GE(half, 0);
    EXPECT_EQ(send(half, "GET /?state=", 12, MSG_NOSIGNAL), 12);
    cancel();
  }, ctx);
  close(half);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(Is(tok.error(), ErrCanceled)) << tok.error().Message();
  EXPECT_EQ(statuses, (std::vector<std::string>{"HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 404 Not Found",
                                                "HTTP/1.1 431 Request Header Fields Too Large",
                                                "HTTP/1.1 400 Bad Request"}));
  // The callback server is gone with the wait.
  EXPECT_FALSE(connects("127.0.0.1", callbackPort));
  EXPECT_EQ(threadsDuring, threadsBefore + 1);
}

// The browser wait holds no thread while the browser is away: with the
// shared blocking pool full, one wait still signs in (its code exchange runs
// on the pool it was given) and another ends the moment its context does,
// its callback server gone with it.
TEST_F(SignInTest, BrowserWaitHoldsNoThreadAndEndsWithItsContext) {
  auto release = std::make_shared<std::latch>(1);
  struct Release {
    std::shared_ptr<std::latch> l;
    ~Release() { l->count_down(); }
  } releaseAtEnd{release};
  size_t held = 0;
  while (BlockingPool::Shared().TryPost([release] { release->wait(); })) ++held;
  ASSERT_GT(held, 0u);
  BlockingPool exchanges({.maxThreads = 1, .maxQueued = 1});
  Timings t;
  t.blocking = &exchanges;

  struct Started {
    int port = 0;
    AuthFlowInfo info;
    std::promise<Result<TokenInfo>> answered;
    std::future<Result<TokenInfo>> result = answered.get_future();
  };
  auto start = [&](Started& w, const Context& ctx) {
    w.port = freePort();
    auto s = browserSettings(idp_, {url(w.port)});
    auto flow = NewPKCEAuthorizationFlow(s, t);
    ASSERT_TRUE(flow);
    auto info = (*flow)->RequestAuthInfo(Context::Background());
    ASSERT_TRUE(info);
    w.info = *info;
    (*flow)->WaitTokenAsync(ctx, *info, [&w](Result<TokenInfo> r) { w.answered.set_value(std::move(r)); });
    // The callback server is up once the port answers.
    while (!connects("127.0.0.1", w.port)) {
      ASSERT_NE(w.result.wait_for(0s), std::future_status::ready) << w.result.get().error().Message();
      std::this_thread::yield();
    }
  };
  Started signedIn, abandoned;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_NO_FATAL_FAILURE(start(signedIn, Context::Background()));
  ASSERT_NO_FATAL_FAILURE(start(abandoned, ctx));

  auto page = browse(signedIn.info.VerificationURIComplete);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("You are signed in"), std::string::npos);
  auto tok = signedIn.result.get();
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_TRUE(idp_.Issued(tok->AccessToken));

  cancel();
  auto ended = abandoned.result.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled)) << ended.error().Message();
  EXPECT_FALSE(connects("127.0.0.1", abandoned.port));
  EXPECT_FALSE(connects("127.0.0.1", signedIn.port));
}

TEST_F(SignInTest, BrowserSignInFailures) {
  const struct {
    idp::AuthorizeAnswer answer;
    std::string error;
  } cases[] = {
      {idp::AuthorizeAnswer::Denied, "access_denied.denied"},
  };
  for (const auto& c : cases) {
    idp_.SetAuthorizeAnswer(c.answer);
    std::string page;
    auto tok = browserSignIn(browserSettings(idp_, {}), [&](const std::string& link, int) {
      auto res = browse(link);
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      page = res->body;
    });
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().Message(), "browser sign-in failed: " + c.error);
    EXPECT_NE(page.find("Sign-in did not finish"), std::string::npos);
    EXPECT_NE(page.find(c.error), std::string::npos);
  }

  // Without an audience in the settings the token is checked against the
  // client ID; an ID token (whose audience is the client ID) is refused for
  // the API's audience.
  idp_.SetAuthorizeAnswer(idp::AuthorizeAnswer::Code);
  auto s = browserSettings(idp_, {});
  s.Audience = "";
  auto tok = browserSignIn(s, [](const std::string& link, int) { browse(link); });
  EXPECT_TRUE(tok) << tok.error().Message();
  s = browserSettings(idp_, {});
  s.UseIDToken = true;
  tok = browserSignIn(s, [](const std::string& link, int) { browse(link); });
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Message(),
            "browser sign-in failed: the sign-in token was rejected: the token audience does not match");
}

// Any local process can reach the callback port: a redirect without this
// sign-in's state (forged, or the provider's answer to another sign-in) gets
// an error page and the wait goes on; connections that send nothing neither
// keep the browser out nor stay.
TEST_F(SignInTest, RedirectsOfOthersAndIdleConnectionsDoNotEndTheSignIn) {
  std::vector<std::string> forged;
  std::string wrongPage, page;
  std::vector<int> idle;
  auto tok = browserSignIn(browserSettings(idp_, {}), [&](const std::string& link, int port) {
    for (const char* target : {"/?state=forged&code=abc", "/?error=access_denied&error_description=no", "/?code=abc",
                               "/?state=&code=abc"})
      forged.push_back(rawRequest(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    idp_.SetAuthorizeAnswer(idp::AuthorizeAnswer::WrongState);
    auto wrong = browse(link);
    ASSERT_TRUE(wrong);
    wrongPage = wrong->body;
    // More silent connections than the server has room for.
    for (int i = 0; i < 40; ++i) {
      const int fd = dialLoopback(port);
      EXPECT_GE(fd, 0);
      if (fd >= 0) idle.push_back(fd);
    }
    idp_.SetAuthorizeAnswer(idp::AuthorizeAnswer::Code);
    auto res = browse(link);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    page = res->body;
  });
  for (int fd : idle) close(fd);
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_TRUE(idp_.Issued(tok->AccessToken));
  EXPECT_EQ(forged, std::vector<std::string>(4, "HTTP/1.1 200 OK"));
  EXPECT_NE(wrongPage.find("Sign-in did not finish"), std::string::npos);
  EXPECT_NE(wrongPage.find("invalid state"), std::string::npos);
  EXPECT_NE(page.find("You are signed in"), std::string::npos);
  EXPECT_EQ(idp_.RequestsTo("/token").size(), 1u) << "only the genuine code was exchanged";
}

// A connection that has not sent its whole request within the read limit is
// closed; one that has is answered.
TEST(CallbackServer, ReadLimit) {
  FakeClock clock;
  detail::CallbackDeps deps;
  deps.clock = &clock;
  deps.readLimit = 5s;
  const int port = freePort();
  std::promise<detail::CallbackRequest> redirect;
  auto server = detail::CallbackServer::Listen(AddrPort::Parse("127.0.0.1:" + std::to_string(port)).value(),
                                               [&](detail::CallbackRequest r) { redirect.set_value(std::move(r)); },
                                               deps);
  ASSERT_TRUE(server) << server.error().Message();
  auto dial = [&] {
    const int fd = dialLoopback(port);
    EXPECT_GE(fd, 0);
    return fd;
  };
  // Whether the server closed `fd` (waiting up to a generous limit).
  auto closedByServer = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    char b[64];
    return read(fd, b, sizeof b) == 0;
  };
  const int silent = dial();
  const int partial = dial();
  EXPECT_EQ(send(partial, "GET /?state=", 12, MSG_NOSIGNAL), 12);
  ASSERT_TRUE(clock.AwaitPending(2));
  clock.Advance(4s);
  const int late = dial();  // its own limit runs from its accept
  ASSERT_TRUE(clock.AwaitPending(3));
  clock.Advance(1s);
  EXPECT_TRUE(closedByServer(silent));
  EXPECT_TRUE(closedByServer(partial));

  const std::string request = "GET /?state=s&code=c HTTP/1.1\r\n\r\n";
  EXPECT_EQ(send(late, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  const uint64_t conn = redirect.get_future().get().conn;
  clock.Advance(10s);  // a request handed on is no longer timed
  std::promise<void> sent;
  (*server)->Respond(conn, "page", [&] { sent.set_value(); });
  sent.get_future().wait();
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = read(late, buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  for (int fd : {silent, partial, late}) close(fd);
}

// The sign-in link comes from the network: only https links, and http links
// to this device, reach a browser.
TEST(OpenBrowser, OnlyWebLinks) {
  const char* saved = getenv("BROWSER");
  const std::string before = saved ? saved : "";
  setenv("BROWSER", "/bin/true", 1);
  for (const char* link : {"https://idp.example.com/authorize?state=x", "HTTPS://idp.example.com/",
                           "http://127.0.0.1:53000/cb", "http://localhost:8080/", "http://[::1]:9/x",
                           "http://10.88.0.1:8480/authorize?state=x"}) {
    auto pid = OpenBrowser(link);
    ASSERT_TRUE(pid) << link << ": " << pid.error().Message();
    waitpid(*pid, nullptr, 0);
  }
  for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "--help", "https://", "http://[::1/x",
                           "https://idp.example.com/a b", "https://idp.example.com/\n", "ftp://idp.example.com/",
                           "https:idp.example.com"}) {
    auto pid = OpenBrowser(link);
    ASSERT_FALSE(pid) << link;
    EXPECT_EQ(pid.error().Message(), "not opening " + Quote(link) +
                                         " in a browser: only http and https links are opened");
  }
  if (saved) {
    setenv("BROWSER", before.c_str(), 1);
  } else {
    unsetenv("BROWSER");
  }
}

TEST_F(SignInTest, ResultPageEscapesTheReason) {
  const std::string page = RenderPKCEResult("<script>alert(1)</script> & \"x\"");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &#34;x&#34;"), std::string::npos);
}

// The device-code flow on a fake clock: each poll is let through by moving
// the clock.
class DeviceCodeTest : public SignInTest {
 protected:
  struct Run {
    std::future<Result<TokenInfo>> wait;
    AuthFlowInfo info;
  };
  Run start(int interval, bool complete = true) {
    Run r;
    r.info = begin(interval, complete);
    r.wait = std::async(std::launch::async, [this, info = r.info] { return flow_->WaitToken(ctx_, info); });
    return r;
  }
  // A provider and a flow that has shown its code.
  AuthFlowInfo begin(int interval, bool complete = true) {
    flow_.reset();  // its kept-alive connection would hold the provider's stop
    provider_.reset();
    idp_.Stop();
    auto o = idp_.Settings();
    o.deviceInterval = interval;
    o.sendCompleteURI = complete;
    provider_ = std::make_unique<idp::IdentityProvider>(o);
    EXPECT_TRUE(provider_->Start());
    Timings t;
    t.clock = &clock_;
    flow_ = NewDeviceAuthorizationFlow(deviceSettings(*provider_), t);
    return flow_->RequestAuthInfo(Context::Background()).value();
  }
  size_t polls() const { return provider_->RequestsTo("/token").size(); }
  // Moves the clock by `d` once the flow waits.
  void advance(Duration d) {
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(d);
  }

  FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<idp::IdentityProvider> provider_;
  std::shared_ptr<OAuthFlow> flow_;
};

TEST_F(DeviceCodeTest, SlowDownStretchesTheIntervalAndTheTokenArrives) {
  auto run = start(5);
  provider_->SetDevicePolls({"slow_down", "slow_down", "authorization_pending"});
  provider_->ConfirmDeviceCodes();
  const struct {
    Duration wait;
    size_t pollsAfter;
  } steps[] = {{4s, 0}, {1s, 1}, {7s, 1}, {1s, 2}, {10s, 2}, {1s, 3}, {10s, 3}};
  for (const auto& s : steps) {
    advance(s.wait);
    ASSERT_TRUE(clock_.AwaitPending(1));  // the flow waits again: its poll is done
    EXPECT_EQ(polls(), s.pollsAfter) << "after " << FormatDuration(s.wait);
  }
  clock_.Advance(1s);
  auto tok = run.wait.get();
  EXPECT_EQ(polls(), 4u);
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(tok->Email, "ada@example.test");
  auto started = provider_->RequestsTo("/device/code");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].params["scope"], "openid profile email");
  EXPECT_EQ(started[0].params.count("client_secret"), 0u);
}

// The asynchronous wait returns at once: its interval is a timer, its
// token requests run on the blocking pool, and the end of its context
// answers at once and stops the polling.
TEST_F(DeviceCodeTest, AsyncWaitPollsOnItsTimerAndEndsWithItsContext) {
  const AuthFlowInfo info = begin(5);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<Result<TokenInfo>> answered;
  std::atomic<int> answers{0};
  flow_->WaitTokenAsync(ctx, info, [&](Result<TokenInfo> r) {
    if (++answers == 1) answered.set_value(std::move(r));
  });
  auto got = answered.get_future();
  for (int round = 1; round <= 2; ++round) {
    advance(4s);
    ASSERT_TRUE(clock_.AwaitPending(1));
    EXPECT_EQ(polls(), size_t(round - 1));
    clock_.Advance(1s);
    ASSERT_TRUE(clock_.AwaitPending(1));  // authorization_pending: the timer is armed again
    EXPECT_EQ(polls(), size_t(round));
  }
  EXPECT_EQ(got.wait_for(0s), std::future_status::timeout);
  cancel();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto tok = got.get();
  ASSERT_FALSE(tok);
  EXPECT_TRUE(Is(tok.error(), ErrCanceled)) << tok.error().Message();
  EXPECT_EQ(clock_.Pending(), 0u);
  clock_.Advance(60s);
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(answers.load(), 1);
}

TEST_F(DeviceCodeTest, EndsOnTheProvidersRefusal) {
  const struct {
    std::string answer, error;
  } cases[] = {
      {"expired_token", "the device code has expired"},
      {"access_denied", "the user refused the sign-in"},
      {"bare_error", "invalid_request"},
      {"unavailable", "device-code sign-in stopped: the sign-in service could not issue a token: the provider is "
                      "down for maintenance"},
  };
  for (const auto& c : cases) {
    auto run = start(0, false);  // no interval: the standard's 5 s
    EXPECT_EQ(run.info.VerificationURIComplete, run.info.VerificationURI);
    provider_->SetDevicePolls({c.answer});
    advance(4s);
    ASSERT_TRUE(clock_.AwaitPending(1));
    EXPECT_EQ(polls(), 0u);
    clock_.Advance(1s);
    auto tok = run.wait.get();
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().Message(), c.error);
  }
}

TEST(TokenChecks, AudienceScopesAndAccount) {
  auto token = [](const nlohmann::json& payload) {
    return detail::Base64URL("{}") + "." + detail::Base64URL(payload.dump()) + ".sig";
  };
  const struct {
    std::string token;
    std::string error;  // empty: accepted
  } audience[] = {
      {token({{"aud", "x"}}), ""},
      {token({{"aud", {"y", "x"}}}), ""},
      {token({{"aud", {1}}}), "the token audience does not match"},
      {token({{"aud", "y"}}), "the token audience does not match"},
      {token({{"sub", "u"}}), "the token has no audience"},
      {"nodots", "invalid token format"},
      {"", "the sign-in service returned an empty token"},
  };
  for (const auto& c : audience) {
    auto r = IsValidAccessToken(c.token, "x");
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.token;
  }

  EXPECT_EQ(WithAccountScopes("openid"), "openid profile email");
  EXPECT_EQ(WithAccountScopes("openid email"), "openid email profile");
  EXPECT_EQ(WithAccountScopes("openid  profile email"), "openid  profile email");
  EXPECT_EQ(WithAccountScopes("api offline_access"), "api offline_access");

  EXPECT_EQ(AccountEmail(token({{"email", "a@b"}, {"name", "A"}})), "a@b");
  EXPECT_EQ(AccountEmail(token({{"name", "A"}})), "A");
  EXPECT_EQ(AccountEmail(token({{"sub", "u"}})), "");
  EXPECT_EQ(ParseEmailFromIDToken(token({{"sub", "u"}})).error().Message(),
            "the token carries neither an email nor a name");
}

}  // namespace
}  // namespace vl::signin
