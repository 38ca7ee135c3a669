/*
 * Checks the connection state, the approval note and record, the sign-in provider settings, the
 * engine settings and the session watcher against the real code. Where time matters a FakeClock
 * stands in, so no test sleeps; the watcher also gets a ManualExecutor, which runs work only when
 * told to. The approval record is written to a real folder, and the port checks bind real UDP
 * sockets. The test for a host without IPv6 builds a network namespace and a system call filter,
 * and is skipped where namespaces cannot be used. Several tests are one long sequence in which a
 * step relies on the state left by the step before, so reordering them changes what they prove.
 */
#include "agent/engine/engine.h"

#include "agent/engine/connect.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "control.pb.h"
#include "platform/core/text.h"
#include "testing/netns/netns.h"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;

// The process ID keeps parallel runs apart, and clearing the folder first removes what an earlier
// process with the same ID may have left. A second call with the same name in one process wipes
// the first call's folder. The caller removes the folder when done.
std::string TempDir(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "/vl-engine-" + name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Wrap puts an error in front of the status, and SetRefused takes it away again while setting a
// refusal. Set goes through SetRefused with no refusal, which is why the refusal is gone after it.
TEST(ContextState, StoredErrorHidesStatusUntilNextSet) {
  ContextState s;
  EXPECT_EQ(*s.Status(), StatusIdle);
  const Error e("dial failed");
  EXPECT_TRUE(s.Wrap(e).SameAs(e));
  ASSERT_FALSE(s.Status());
  EXPECT_TRUE(s.Status().error().SameAs(e));
  s.SetRefused(StatusDeviceRejected, Error("refused"));
  EXPECT_EQ(*s.Status(), StatusDeviceRejected);
  EXPECT_EQ(s.Refusal()->Message(), "refused");
  s.Set(StatusConnecting);
  EXPECT_FALSE(s.Refusal());
  // Storing no error must leave the status readable and unchanged, so callers can pass a
  // successful outcome through Wrap too.
  s.Wrap(std::nullopt);
  EXPECT_EQ(*s.Status(), StatusConnecting);

  // The comparison is between shared pointers, so the derived context must yield the same object
  // and not an equal copy.
  auto state = std::make_shared<ContextState>();
  auto ctx = WithState(Context::Background(), state);
  EXPECT_EQ(StateOf(Context::WithCancel(ctx).ctx), state) << "derived contexts find the state";
  EXPECT_EQ(StateOf(Context::Background()), nullptr);
}

// The count is in characters, not bytes: the two accented letters with a "t" between them are five
// bytes but count 3. A CR LF pair is one blank, so "a", the pair and "b" make 3 once the outer
// blanks are trimmed. Some literals are split before "b" because a hexadecimal escape would
// otherwise swallow that letter as another digit.
TEST(Approval, NoteLength) {
  const struct {
    std::string note;
    size_t want;
  } cases[] = {
      {"  a\r\nb  ", 3},
      {std::string("\x01\x02\n\t\x7f", 5), 0},
      {"a\xe2\x80\xa8" "b", 3},  // U+2028 inside counts as one
      {"\xc3\xa9t\xc3\xa9", 3},
      {"a\xff" "b", 3},  // an invalid byte counts as one
      {"\xc2\x85x\xc2\x9f", 1},  // C1 controls are blanks, trimmed at both ends
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ApprovalNoteLength(c.note), c.want) << Quote(c.note);
}

// Upper case, braces, the URN prefix and bare digits must all end in the same lower-case
// hyphenated text.
TEST(Approval, EnrollmentKeyCanonicalForm) {
  const std::string want = "a2c8e7f0-1b2c-4d5e-8f90-0123456789ab";
  for (const char* in : {"a2c8e7f0-1b2c-4d5e-8f90-0123456789ab", "A2C8E7F0-1B2C-4D5E-8F90-0123456789AB",
                         "{a2c8e7f0-1b2c-4d5e-8f90-0123456789ab}", "urn:uuid:a2c8e7f0-1b2c-4d5e-8f90-0123456789ab",
                         "a2c8e7f01b2c4d5e8f900123456789ab"}) {
    auto r = CanonicalUUID(in);
    ASSERT_TRUE(r) << in << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << in;
  }
  // The last entry has the right length and 32 valid digits, but its first hyphen sits one place
  // late: positions are checked, not just stripped. The one before it ends in "g", which is no
  // hexadecimal digit.
  for (const char* bad : {"", "not-a-key", "a2c8e7f0-1b2c-4d5e-8f90-0123456789ag", "a2c8e7f01-b2c-4d5e-8f90-0123456789ab"}) {
    EXPECT_FALSE(CanonicalUUID(bad)) << bad;
  }
}

// 1767225600 seconds is midnight UTC on 1 January 2026. A fraction loses its trailing zeros, so
// 120 ms prints as .12, while 1 ns needs all nine digits.
TEST(Approval, RecordTextAndTimes) {
  EXPECT_EQ(FormatRFC3339Nano(WallTime(1767225600s)), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(WallTime(1767225600s + 120ms)), "2026-01-01T00:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(WallTime(1767225600s + 1ns)), "2026-01-01T00:00:00.000000001Z");

  // The organization ID and the device name are empty here and must be left out of the text, yet
  // decoding has to give back an equal record. The 5 ns show that the time survives without
  // rounding.
  AwaitingApproval rec{"pub", WallTime(1767225600s + 5ns), "", "Acme", "", "100.64.0.2/16"};
  const std::string text = EncodeAwaitingApproval(rec);
  EXPECT_EQ(text, R"({"public_key":"pub","since":"2026-01-01T00:00:00.000000005Z","organization_name":"Acme",)"
                  R"("tunnel_address":"100.64.0.2/16"})");
  auto back = DecodeAwaitingApproval(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, rec);
  // 02:00 at offset +02:00 is midnight UTC, so the offset is applied when reading. The unknown
  // member "x" must not make the record fail.
  auto offset = DecodeAwaitingApproval(R"({"public_key":"p","since":"2026-01-01T02:00:00+02:00","x":1})");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->Since, WallTime(1767225600s));
  // These cover a public key that is absent, empty or not a string, JSON that is cut short, and a
  // time that does not parse.
  for (const char* bad : {"{}", "[", R"({"public_key":""})", R"({"public_key":5})", R"({"public_key":"p","since":"yesterday"})"}) {
    EXPECT_FALSE(DecodeAwaitingApproval(bad)) << bad;
  }
}

// Follows one record file through first notice, repeat, replacement, removal and damage.
TEST(Approval, RecordLifeCycle) {
  const std::string dir = TempDir("approval");
  FakeClock clock;
  ApprovalStore store(dir, &clock);
  const std::string keyA = cryptobox::KeyToBase64(cryptobox::PublicKey(cryptobox::NewPrivateKey()));
  const std::string keyB = cryptobox::KeyToBase64(cryptobox::PublicKey(cryptobox::NewPrivateKey()));
  pb::DeviceConfig waiting;
  waiting.set_awaiting_approval(true);
  waiting.set_tunnel_address("100.64.0.2/16");
  // Counts the calls, so that the test can tell a fresh lookup from names taken out of the stored
  // record.
  int lookups = 0;
  auto lookup = [&] {
    ++lookups;
    return ApprovalStore::Names{"org-1", "Acme", "laptop"};
  };

  const AwaitingApproval first = store.Note(keyA, &waiting, lookup);
  EXPECT_EQ(first.OrganizationName, "Acme");
  EXPECT_EQ(first.Since, clock.WallNow());
  struct stat st {};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give read and write to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without moving the clock, a Since stamped anew would equal the old one and the check below
  // could not tell them apart.
  clock.Advance(90s);
  waiting.set_tunnel_address("100.64.0.9/16");
  const AwaitingApproval again = store.Note(keyA, &waiting, lookup);
  EXPECT_EQ(again.Since, first.Since) << "since keeps the first notice";
  EXPECT_EQ(again.TunnelAddress, "100.64.0.9/16");
  EXPECT_EQ(lookups, 1) << "names are looked up only until known";

  // A default DeviceConfig is not waiting, so Note takes the forgetting path, which removes only a
  // record of the same key.
  pb::DeviceConfig connected;
  store.Note(keyB, &connected, lookup);
  EXPECT_TRUE(store.Read()) << "another key that does not wait leaves A's record";
  // An empty lookup is allowed even for a new key whose names are not known.
  store.Note(keyB, &waiting, nullptr);
  EXPECT_EQ(store.Read()->PublicKey, keyB) << "another key that waits replaces it";
  // A null configuration counts as not waiting, and this time the key matches, so the record goes.
  store.Note(keyB, nullptr, nullptr);
  EXPECT_FALSE(store.Read());

  // The temporary stream is closed at the end of the statement, so the broken text is on disk
  // before Read opens the file. Read then answers none, as for a missing file.
  std::ofstream(store.Path()) << "{broken";
  EXPECT_FALSE(store.Read());
  store.Note(keyA, &waiting, nullptr);
  EXPECT_EQ(store.Read()->PublicKey, keyA) << "a broken file is overwritten";

  // A's record is still stored here; the answer is none because the private key text does not
  // parse.
  EXPECT_FALSE(store.Of("not a key"));
  std::filesystem::remove_all(dir);
}

// Starts from valid settings for both flows and then breaks one field at a time, comparing the
// exact message a user would see.
TEST(SignIn, ProviderSettingsAreChecked) {
  pb::DeviceCodeConfig dc;
  auto* s = dc.mutable_client_settings();
  s->set_token_audience("aud");
  s->set_oauth_client_id("cid");
  s->set_token_url("https://idp/token");
  s->set_device_code_url("https://idp/device");
  DeviceAuthProviderConfig d = DeviceAuthFrom(dc);
  // No scope was set on the message, so the conversion fills in "openid".
  EXPECT_EQ(d.Scope, "openid");
  EXPECT_TRUE(IsDeviceAuthProviderConfigValid(d));

  auto msg = [](const Result<void>& r) { return r ? std::string("ok") : r.error().Message(); };
  const std::string tail = "; ask your Veltrana administrator";
  // An empty message lacks the client ID and endpoints too, but only the first failed check is
  // reported, and that is the audience.
  EXPECT_EQ(msg(IsDeviceAuthProviderConfigValid(DeviceAuthFrom(pb::DeviceCodeConfig()))),
            "the control plane sent a sign-in provider with no Audience" + tail);
  // An empty `missing` marks a change that must still pass: the client secret is optional.
  const struct {
    std::function<void(DeviceAuthProviderConfig&)> change;
    std::string missing;
  } deviceCases[] = {
      {[](auto& c) { c.ClientID.clear(); }, "Client ID"},
      {[](auto& c) { c.TokenEndpoint.clear(); }, "Token Endpoint"},
      {[](auto& c) { c.DeviceAuthEndpoint.clear(); }, "Device Auth Endpoint"},
      {[](auto& c) { c.Scope.clear(); }, "Device Auth Scopes"},
      {[](auto& c) { c.ClientSecret.clear(); }, ""},
  };
  for (const auto& c : deviceCases) {
    // Every case changes a fresh copy, so one cleared field cannot hide the next.
    DeviceAuthProviderConfig x = d;
    c.change(x);
    EXPECT_EQ(msg(IsDeviceAuthProviderConfigValid(x)),
              c.missing.empty() ? "ok" : "the control plane sent a sign-in provider with no " + c.missing + tail);
  }

  pb::BrowserLoginConfig bc;
  auto* b = bc.mutable_client_settings();
  b->set_oauth_client_id("cid");
  b->set_token_url("https://idp/token");
  b->set_authorize_url("https://idp/auth");
  b->set_requested_scopes("openid email");
  b->add_callback_urls("http://localhost:53000");
  // 257 is 256 + 1 and must come out as flag 1, as when only the low eight bits are kept.
  b->set_prompt_options(257);
  b->set_skip_login_prompt(true);
  PKCEAuthProviderConfig p = PKCEAuthFrom(bc);
  EXPECT_EQ(p.LoginFlag, loginflags::LoginFlag(1));
  EXPECT_TRUE(p.DisablePromptLogin);
  EXPECT_TRUE(IsPKCEProviderConfigValid(p)) << "the browser flow needs no audience";
  EXPECT_EQ(msg(IsPKCEProviderConfigValid(PKCEAuthFrom(pb::BrowserLoginConfig()))),
            "the control plane sent a sign-in provider with no Client ID" + tail);
  const struct {
    std::function<void(PKCEAuthProviderConfig&)> change;
    std::string missing;
  } browserCases[] = {
      {[](auto& c) { c.TokenEndpoint.clear(); }, "Token Endpoint"},
      {[](auto& c) { c.AuthorizationEndpoint.clear(); }, "Authorization Auth Endpoint"},
      {[](auto& c) { c.Scope.clear(); }, "PKCE Auth Scopes"},
      {[](auto& c) { c.RedirectURLs.clear(); }, "PKCE Redirect URLs"},
  };
  for (const auto& c : browserCases) {
    PKCEAuthProviderConfig x = p;
    c.change(x);
    EXPECT_EQ(msg(IsPKCEProviderConfigValid(x)), "the control plane sent a sign-in provider with no " + c.missing + tail);
  }
}

// Port 0 asks for any free port, so the result is only checked to be above 0.
TEST(EngineSettings, BuiltFromSettingsAndAnswer) {
  ConnectSettings s;
  s.WgIface = "vlt0";
  s.WgPort = 0;
  s.SSHKey = "ssh-private";
  s.BlockInbound = true;
  s.RosenpassEnabled = true;
  s.IFaceBlackList = std::vector<std::string>{"docker0"};
  pb::DeviceConfig dc;
  dc.set_tunnel_address("100.64.0.2/16");
  const cryptobox::Key key = cryptobox::NewPrivateKey();
  auto c = CreateEngineConfig(s, dc, key);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->WgAddr, "100.64.0.2/16");
  EXPECT_EQ(c->WgIfaceName, "vlt0");
  EXPECT_GT(c->WgPort, 0);
  EXPECT_FALSE(c->NetworkMonitor);
  EXPECT_TRUE(c->ServerSSHAllowed) << "absent SSH setting allows";
  EXPECT_TRUE(c->DisableServerRoutes) << "blocking inbound turns serving routes off";
  EXPECT_TRUE(c->RosenpassEnabled);
  EXPECT_FALSE(c->PreSharedKey);
  EXPECT_EQ(c->IFaceBlackList, *s.IFaceBlackList);

  s.PreSharedKey = "not base64!";
  EXPECT_FALSE(CreateEngineConfig(s, dc, key)) << "a bad preshared key fails the settings";

  // A taken port gives way to a free one.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // With IPV6_V6ONLY off, the socket takes its port for IPv4 as well as IPv6.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The zeroed address means any local address and port 0, so the system picks a free port and the
  // test cannot collide with one in use. getsockname then reads which one it was.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin6_port);
  // The socket has to stay open across this call, or the port would be free again.
  auto port = FreePort(taken);
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_NE(*port, taken);
  ::close(fd);

  EXPECT_EQ(TransportScheme(pb::Endpoint::TRANSPORT_HTTPS), "https");
  EXPECT_EQ(TransportScheme(pb::Endpoint::TRANSPORT_DTLS), "dtls");
  // A number with no known name is printed in decimal.
  EXPECT_EQ(TransportScheme(42), "42");
  profiles::URL u;
  u.Scheme = "https";
  u.Host = "control.example:443";
  auto t = ControlTargetOf(u);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hostPort, "control.example:443");
  EXPECT_TRUE(t->tls);
  u.Scheme = "HTTPS";
  EXPECT_FALSE(ControlTargetOf(u)->tls) << "only the exact scheme means TLS";
  u.Host = "[::1]";
  // A host without a port gets 80 when TLS is off, and the brackets of the IPv6 address stay.
  EXPECT_EQ(ControlTargetOf(u)->hostPort, "[::1]:80");
  EXPECT_FALSE(ControlTargetOf(std::nullopt));
}

// Makes socket(AF_INET6, ...) fail with EAFNOSUPPORT on the calling thread
// (and threads it starts), as on a kernel without IPv6: a namespace can turn
// IPv6 off on its interfaces but not take the family away.
bool RefuseIPv6Sockets() {
  // A jump skips the given number of instructions after itself. Any call other than socket skips 3
  // and lands on the final ALLOW; a socket call with another family skips 1 and lands there too.
  // Only AF_INET6 falls through to the errno return.
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(f)), f};
  // An unprivileged thread may install a filter only after giving up new privileges, hence the
  // order. Neither step can be undone, so call this only on a thread that needs no IPv6 sockets
  // afterwards.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(EngineSettings, PortProbeWorksWithoutIPv6) {
  if (auto r = netns::NamespacesUsable(); !r) GTEST_SKIP() << r.error().Message();
  auto ns = netns::Namespace::Create("nov6");
  ASSERT_TRUE(ns) << ns.error().Message();
  // Turns IPv6 off on the namespace's interfaces; the filter below then takes away the address
  // family itself.
  ASSERT_EQ(ns->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1",
                      "net.ipv6.conf.lo.disable_ipv6=1"})
                .status,
            0);
  ConnectSettings s;
  s.WgPort = 51820;
  pb::DeviceConfig dc;
  dc.set_tunnel_address("100.64.0.2/16");
  ASSERT_TRUE(ns->RunInside([&] {
    // The filter binds to the calling thread, so it must be installed inside the lambda. The two
    // checks after it prove that it works; otherwise the port probe could pass by using IPv6.
    ASSERT_TRUE(RefuseIPv6Sockets());
    ASSERT_LT(::socket(AF_INET6, SOCK_DGRAM, 0), 0);
    ASSERT_EQ(errno, EAFNOSUPPORT);
    auto c = CreateEngineConfig(s, dc, cryptobox::NewPrivateKey());
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->WgPort, 51820) << "the asked port is free in the new namespace";

    // Taken on IPv4: another free IPv4 port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(51820);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The probe runs while the IPv4 socket still holds 51820. The socket is closed before the
    // assertion, which may leave the lambda early.
    auto port = FreePort(51820);
    ::close(fd);
    ASSERT_TRUE(port) << port.error().Message();
    EXPECT_NE(*port, 51820);
    EXPECT_GT(*port, 0);
  }));
}

// The watcher must see the link up before a lapse counts, and each lapse may fire only once.
TEST(SessionWatcher, FiresOnceEachTimeTheSignInLapsesAfterTheLinkWasUp) {
  FakeClock clock;
  ManualExecutor ex;
  peerstatus::Status recorder("http://control.test", {&clock, &ex});
  auto c = Context::WithCancel(Context::Background());
  // Declared after the clock, the executor and the recorder it points to, so it is destroyed
  // before them.
  SessionWatcher w(c.ctx, &recorder, {2s, &clock, &ex});
  int fired = 0;
  w.SetOnExpireListener([&] { ++fired; });
  // The first run lets pending work finish before time moves; the second runs what became due when
  // the 2 s interval passed.
  auto tick = [&] {
    ex.RunUntilIdle();
    clock.Advance(2s);
    ex.RunUntilIdle();
  };
  const Error expired = Error::Rpc({RpcCode::PermissionDenied, "session expired", ""});

  recorder.MarkManagementDisconnected(expired);
  tick();
  EXPECT_EQ(fired, 0) << "not armed before the link was up";
  // The tick between up and down matters: it gives the watcher a check while the link is up, which
  // arms it.
  recorder.MarkManagementConnected();
  tick();
  recorder.MarkManagementDisconnected(expired);
  tick();
  // The sign-in is still lapsed at this second tick, and the count must stay at 1.
  tick();
  EXPECT_EQ(fired, 1);
  recorder.MarkManagementConnected();
  tick();
  recorder.MarkManagementDisconnected(expired);
  tick();
  EXPECT_EQ(fired, 2);

  // Repeats a full up and lapse cycle, which would have raised the count to 3 had the context not
  // ended.
  c.cancel();
  recorder.MarkManagementConnected();
  tick();
  recorder.MarkManagementDisconnected(expired);
  tick();
  EXPECT_EQ(fired, 2) << "no ticks once the context ended";
}

}  // namespace
}  // namespace vl::engine
