// The SSH server: admits registered peer keys and runs interactive login
// shells on pseudo terminals.
//
//   accept thread ──accept──> session thread (one per connection, owned,
//                             at most maxUnauthenticated before and
//                             maxSessions after authentication; pruned when
//                             finished)
//       key exchange, public-key auth ──> channel: pty? env… shell
//       ──> account check ──> forkpty($SHELL -l) ──> copy both ways
//
// Stop closes the listener, joins the accept thread, then ends every session
// (its socket is shut down, its shell killed) and joins its thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agent/shell/shell.h"
#include "agent/shell/sshkey.h"
#include "platform/core/text.h"
#include "platform/core/thread.h"
#include "platform/logging/logging.h"

namespace vl::shell {

class DefaultServer;

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

std::optional<Account> lookupAccount(const std::string* name, uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  const int rc = name != nullptr ? ::getpwnam_r(name->c_str(), &pw, buf.data(), buf.size(), &found)
                                 : ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) return std::nullopt;
  return Account{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir};
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "unknown";
  }
  return ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

bool writeFully(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Where a connection is: its slot counts toward the unauthenticated
// connections, then toward the sessions.
enum class Phase { Unauthenticated, Session, Done };

// What the client asked for on its session channel.
struct SessionState {
  DefaultServer* server = nullptr;
  std::atomic<Phase>* phase = nullptr;
  std::string user;
  ssh_channel channel = nullptr;
  bool ptyRequested = false;
  std::string term;
  winsize size{};
  std::vector<std::string> env;
  bool started = false;  // a shell or a command was asked for
  bool clientDone = false;  // the client closed the channel
  int master = -1;
  // Input that arrives before the shell runs, handed to it once it does.
  std::string pendingInput;
  bool sawOutput = false;
  bool ptyClosed = false;
  ssh_server_callbacks_struct serverCb{};
  ssh_channel_callbacks_struct channelCb{};
};

}  // namespace

class DefaultServer final : public Server {
 public:
  DefaultServer(std::string hostKeyPEM, int listener, std::string address, ServerOptions opts)
      : hostKeyPEM_(std::move(hostKeyPEM)), opts_(std::move(opts)), listener_(listener), address_(std::move(address)) {}

  ~DefaultServer() override {
    (void)Stop();
    if (bind_ != nullptr) ssh_bind_free(bind_);
  }

  Result<void> AddAuthorizedKey(std::string_view peer, std::string_view authorizedKey) override {
    auto key = detail::ImportAuthorizedKey(authorizedKey);
    if (!key) return Fail(key.error());
    std::lock_guard l(mu_);
    authorizedKeys_.insert_or_assign(std::string(peer), std::move(*key));
    return {};
  }

  void RemoveAuthorizedKey(std::string_view peer) override {
    std::lock_guard l(mu_);
    authorizedKeys_.erase(std::string(peer));
  }

  Result<void> Start() override {
    auto key = detail::ImportPrivateKey(hostKeyPEM_);
    if (!key) return Fail(key.error());
    std::lock_guard l(mu_);
    if (started_ || listenerClosed_) return Fail("the SSH server cannot be started again");
    bind_ = ssh_bind_new();
    if (bind_ == nullptr) return Fail("ssh: out of memory");
    // The bind owns the key from here on.
    if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key->get()) != SSH_OK) {
      return Fail(fmt::format("ssh: could not use the host key: {}", ssh_get_error(bind_)));
    }
    (void)key->release();
    started_ = true;
    logging::Info("SSH server is accepting connections on {}", address_);
    acceptThread_ = Thread("ssh-accept", Context::Background(), [this](const Context& ctx) { acceptLoop(ctx); });
    return {};
  }

  Result<void> Stop() override {
    {
      std::lock_guard l(mu_);
      if (listenerClosed_) return Fail(fmt::format("close tcp {}: use of closed network connection", address_));
      listenerClosed_ = true;
      ::shutdown(listener_, SHUT_RDWR);
    }
    acceptThread_.Stop();
    ::close(listener_);
    std::list<Slot> sessions;
    {
      std::lock_guard l(mu_);
      sessions.swap(sessions_);
    }
    // Each session's context ends: its socket is shut down and its shell
    // killed; the thread is joined.
    for (Slot& s : sessions) s.thread.Stop();
    return {};
  }

  const std::string& Address() const { return address_; }

  // Moves an authenticated connection into the sessions when there is room.
  bool takeSessionSlot(std::atomic<Phase>& phase) {
    std::lock_guard l(mu_);
    if (phase.load() == Phase::Session) return true;
    size_t sessions = 0;
    for (const Slot& s : sessions_) sessions += s.phase->load() == Phase::Session ? 1 : 0;
    if (sessions >= opts_.timings.maxSessions) return false;
    phase.store(Phase::Session);
    return true;
  }

  // Whether the key equals any registered one (same type and key bytes).
  bool authorized(ssh_key offered) {
    std::lock_guard l(mu_);
    for (const auto& [peer, key] : authorizedKeys_) {
      if (ssh_key_cmp(key.get(), offered, SSH_KEY_CMP_PUBLIC) == 0) return true;
    }
    return false;
  }

 private:
  struct Slot {
    std::shared_ptr<std::atomic<Phase>> phase;
    Thread thread;
  };

  void acceptLoop(const Context& ctx) {
    while (!ctx.Done()) {
      pollfd p{listener_, POLLIN, 0};
      const int n = ::poll(&p, 1, 200);
      if (n <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (!ctx.Done()) logging::Warn("SSH server stopped accepting: {}", Error::FromErrno(errno, "accept"));
        return;
      }
      std::list<Slot> finished;
      std::lock_guard l(mu_);
      // Finished sessions leave the list here; their threads have returned.
      size_t unauthenticated = 0;
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        const Phase phase = it->phase->load();
        if (phase == Phase::Done) {
          finished.splice(finished.end(), sessions_, it++);
        } else {
          unauthenticated += phase == Phase::Unauthenticated ? 1 : 0;
          ++it;
        }
      }
      if (listenerClosed_ || unauthenticated >= opts_.timings.maxUnauthenticated) {
        // One line per episode: a flood of connections must not flood the log.
        if (!listenerClosed_ && !unauthenticatedFull_)
          logging::Warn("SSH server: {} connections are not yet authenticated, refusing the client at {} and others",
                        unauthenticated, peerAddress(fd));
        unauthenticatedFull_ = !listenerClosed_;
        ::close(fd);
        continue;
      }
      unauthenticatedFull_ = false;
      auto phase = std::make_shared<std::atomic<Phase>>(Phase::Unauthenticated);
      sessions_.push_back(Slot{phase, Thread("ssh-session", ctx, [this, fd, phase](const Context& sctx) {
                                 runSession(sctx, fd, *phase);
                                 phase->store(Phase::Done);
                               })});
    }
  }

  void runSession(const Context& ctx, int fd, std::atomic<Phase>& phase);
  void serveSession(const Context& ctx, ssh_session s, ssh_event ev, SessionState& st, const std::string& client);
  std::optional<Account> accountFor(const std::string& user) const;
  bool runLogin(const Context& ctx, ssh_session s, ssh_event ev, SessionState& st, const Account& account);

  const std::string hostKeyPEM_;
  const ServerOptions opts_;
  const int listener_;
  const std::string address_;
  ssh_bind bind_ = nullptr;  // set once by Start, read by the accept thread

  std::mutex mu_;  // guards everything below
  std::map<std::string, detail::SshKey> authorizedKeys_;
  std::list<Slot> sessions_;
  bool started_ = false;
  bool listenerClosed_ = false;
  bool unauthenticatedFull_ = false;  // the last connection was refused for want of a slot

  Thread acceptThread_;
};

namespace {

// ---- callbacks of the SSH library, run on the session's thread -------------

int onAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char state, void* userdata) {
  auto* st = static_cast<SessionState*>(userdata);
  if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
  if (!st->server->authorized(key)) return SSH_AUTH_DENIED;
  if (state == SSH_PUBLICKEY_STATE_VALID) {
    if (!st->server->takeSessionSlot(*st->phase)) {
      logging::Warn("SSH session limit reached, refusing an authenticated client");
      return SSH_AUTH_DENIED;
    }
    st->user = user != nullptr ? user : "";
  }
  return SSH_AUTH_SUCCESS;
}

int onPty(ssh_session, ssh_channel, const char* term, int width, int height, int pxw, int pxh, void* userdata) {
  auto* st = static_cast<SessionState*>(userdata);
  st->ptyRequested = true;
  st->term = term != nullptr ? term : "";
  st->size = winsize{static_cast<unsigned short>(height), static_cast<unsigned short>(width),
                     static_cast<unsigned short>(pxw), static_cast<unsigned short>(pxh)};
  return 0;
}

int onWindowChange(ssh_session, ssh_channel, int width, int height, int pxw, int pxh, void* userdata) {
  auto* st = static_cast<SessionState*>(userdata);
  st->size = winsize{static_cast<unsigned short>(height), static_cast<unsigned short>(width),
                     static_cast<unsigned short>(pxw), static_cast<unsigned short>(pxh)};
  if (st->master >= 0) ::ioctl(st->master, TIOCSWINSZ, &st->size);
  return 0;
}

int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* userdata) {
  auto* st = static_cast<SessionState*>(userdata);
  st->env.push_back(fmt::format("{}={}", name != nullptr ? name : "", value != nullptr ? value : ""));
  return 0;
}

int onShell(ssh_session, ssh_channel, void* userdata) {
  static_cast<SessionState*>(userdata)->started = true;
  return 0;
}

int onExec(ssh_session, ssh_channel, const char*, void* userdata) {
  static_cast<SessionState*>(userdata)->started = true;
  return 0;
}

// A client may type ahead of the shell's start; this much of it is kept.
constexpr size_t kMaxPendingInput = 64 * 1024;

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
  auto* st = static_cast<SessionState*>(userdata);
  const char* bytes = static_cast<const char*>(data);
  if (st->master >= 0) {
    if (!st->ptyClosed) writeFully(st->master, bytes, len);
  } else if (!st->ptyClosed) {
    st->pendingInput.append(bytes, std::min<size_t>(len, kMaxPendingInput - std::min(kMaxPendingInput, st->pendingInput.size())));
  }
  return static_cast<int>(len);
}

void onClose(ssh_session, ssh_channel, void* userdata) { static_cast<SessionState*>(userdata)->clientDone = true; }

ssh_channel onChannelOpen(ssh_session s, void* userdata) {
  auto* st = static_cast<SessionState*>(userdata);
  if (st->channel != nullptr) return nullptr;  // one session channel per connection
  st->channel = ssh_channel_new(s);
  if (st->channel == nullptr) return nullptr;
  st->channelCb.userdata = st;
  st->channelCb.channel_pty_request_function = onPty;
  st->channelCb.channel_pty_window_change_function = onWindowChange;
  st->channelCb.channel_env_request_function = onEnv;
  st->channelCb.channel_shell_request_function = onShell;
  st->channelCb.channel_exec_request_function = onExec;
  st->channelCb.channel_data_function = onData;
  st->channelCb.channel_close_function = onClose;
  ssh_callbacks_init(&st->channelCb);
  ssh_set_channel_callbacks(st->channel, &st->channelCb);
  return st->channel;
}

int onPtyReadable(socket_t fd, int revents, void* userdata) {
  auto* st = static_cast<SessionState*>(userdata);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
  char buf[16384];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    st->sawOutput = true;
    ssh_channel_write(st->channel, buf, static_cast<uint32_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    st->ptyClosed = true;  // the shell and everything it started are gone
  }
  return 0;
}

// Writes a refusal to the client and ends the session with that status.
void endWith(ssh_channel ch, std::string_view message, int status) {
  if (!message.empty()) ssh_channel_write(ch, message.data(), static_cast<uint32_t>(message.size()));
  ssh_channel_request_send_exit_status(ch, status);
  ssh_channel_send_eof(ch);
  ssh_channel_close(ch);
}

}  // namespace

std::optional<std::string> ServerUnsupportedReason() {
#ifdef _WIN32
  return fmt::format("the SSH server cannot run on {}", "windows");
#else
  return std::nullopt;
#endif
}

bool AcceptEnv(std::string_view variable) {
  const size_t eq = variable.find('=');
  if (eq == std::string_view::npos || variable.find('=', eq + 1) != std::string_view::npos) return false;
  const std::string_view name = variable.substr(0, eq);
  return name == "TERM" || name == "LANG" || name.starts_with("LC_");
}

std::optional<Account> DefaultServer::accountFor(const std::string& user) const {
  const std::optional<Account> own = lookupAccount(nullptr, ::geteuid());
  const std::optional<Account> allowed = opts_.account.empty() ? own : lookupAccount(&opts_.account, 0);
  if (!allowed) return std::nullopt;
  // "root" and the empty name stand for the account that runs the process,
  // and count only when that is the allowed account.
  if (user.empty() || user == "root") {
    if (own && own->uid == allowed->uid) return allowed;
    return user == allowed->name ? allowed : std::nullopt;
  }
  return user == allowed->name ? allowed : std::nullopt;
}

void DefaultServer::runSession(const Context& ctx, int fd, std::atomic<Phase>& phase) {
  const std::string client = peerAddress(fd);
  ssh_session s = ssh_new();
  if (s == nullptr) {
    ::close(fd);
    return;
  }
  // The session owns the socket once accepted.
  if (ssh_bind_accept_fd(bind_, s, fd) != SSH_OK) {
    logging::Debug("SSH connection from {} not accepted: {}", client, ssh_get_error(bind_));
    const bool owned = ssh_get_fd(s) == fd;
    ssh_free(s);
    if (!owned) ::close(fd);
    return;
  }
  auto wake = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  // The banners and the key exchange get a short limit of their own, so
  // connections that send nothing leave soon; the rest of the login gets the
  // longer one.
  auto setTimeout = [s](std::chrono::milliseconds d) {
    const long sec = static_cast<long>(d.count() / 1000);
    const long usec = static_cast<long>(d.count() % 1000) * 1000;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  };
  setTimeout(std::max(opts_.timings.handshakeLimit, std::chrono::milliseconds(1)));

  SessionState st;
  st.server = this;
  st.phase = &phase;
  st.serverCb.userdata = &st;
  st.serverCb.auth_pubkey_function = onAuthPubkey;
  st.serverCb.channel_open_request_session_function = onChannelOpen;
  ssh_callbacks_init(&st.serverCb);
  ssh_set_server_callbacks(s, &st.serverCb);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);

  ssh_event ev = nullptr;
  const bool exchanged = ssh_handle_key_exchange(s) == SSH_OK;
  if (exchanged) setTimeout(std::max(opts_.timings.loginLimit, std::chrono::milliseconds(1000)));
  if (exchanged && (ev = ssh_event_new()) != nullptr && ssh_event_add_session(ev, s) == SSH_OK) {
    serveSession(ctx, s, ev, st, client);
    // Let the exit status and close reach the client, and give it a moment
    // to hang up first.
    ssh_blocking_flush(s, 2000);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
    while (!ctx.Done() && SteadyClock::now() < deadline && (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) {
      if (ssh_event_dopoll(ev, 100) == SSH_ERROR) break;
    }
  } else {
    logging::Debug("SSH handshake with {} failed: {}", client, ssh_get_error(s));
  }
  if (ev != nullptr) {
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
  }
  if (st.channel != nullptr) ssh_channel_free(st.channel);
  // The socket closes with the session: no wake-up may reach its number
  // after that.
  wake.Release();
  ssh_disconnect(s);
  ssh_free(s);
}

void DefaultServer::serveSession(const Context& ctx, ssh_session s, ssh_event ev, SessionState& st,
                                 const std::string& client) {
  const auto loginDeadline = SteadyClock::now() + opts_.timings.loginLimit;
  while (!st.started) {
    if (ctx.Done() || SteadyClock::now() >= loginDeadline) return;
    if (ssh_event_dopoll(ev, 100) == SSH_ERROR || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) return;
  }
  // The name is the client's own text: quoted, so that it cannot add lines
  // or terminal escapes to the log, the support archive or the client's screen.
  logging::Info("SSH session for {} starting, client at {}", Quote(st.user), client);

  const std::optional<Account> account = accountFor(st.user);
  if (!account) {
    // The same answer for a name that is not an account and for one that
    // is not allowed here: which accounts exist stays private.
    endWith(st.channel, fmt::format("the remote device has no user account named {}\n", EscapeControls(st.user)), 1);
    logging::Warn("SSH session from {} for user {} did not start", client, Quote(st.user));
    return;
  }
  if (!st.ptyRequested) {
    endWith(st.channel, "only interactive terminal sessions are accepted here\n", 1);
    logging::Debug("SSH session closed");
    return;
  }
  if (runLogin(ctx, s, ev, st, *account)) logging::Debug("SSH session closed");
}

bool DefaultServer::runLogin(const Context& ctx, ssh_session s, ssh_event ev, SessionState& st,
                             const Account& account) {
  const char* shellEnv = std::getenv("SHELL");
  const std::string shell = shellEnv != nullptr && shellEnv[0] != '\0' ? shellEnv : "/bin/sh";

  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> envStrings{"TERM=" + st.term, "SHELL=" + shell, "USER=" + account.name,
                                      "HOME=" + account.home};
  for (const std::string& v : st.env) {
    if (AcceptEnv(v)) envStrings.push_back(v);
  }
  std::vector<char*> envp;
  for (std::string& v : envStrings) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string arg0 = shell, arg1 = "-l";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const bool switchUser = account.uid != ::geteuid();
  std::vector<gid_t> groups(64);
  if (switchUser) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      ::getgrouplist(account.name.c_str(), account.gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(std::max(n, 0)));
  }
  logging::Debug("shell login command: {} -l", shell);

  int master = -1;
  winsize ws = st.size;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    logging::Error("could not start the login shell: {}", Error::FromErrno(errno, "forkpty"));
    endWith(st.channel, "", 1);
    return false;
  }
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    if (switchUser && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.gid) != 0 ||
                       ::setuid(account.uid) != 0)) {
      ::_exit(1);
    }
    if (::chdir(account.home.c_str()) != 0) ::_exit(1);
    ::execve(shell.c_str(), argv, envp.data());
    ::_exit(127);
  }

  ::fcntl(master, F_SETFD, FD_CLOEXEC);  // no other child process may hold this terminal
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  st.master = master;
  if (!st.pendingInput.empty()) {
    writeFully(master, st.pendingInput.data(), st.pendingInput.size());
    st.pendingInput.clear();
  }
  ssh_event_add_fd(ev, master, POLLIN, onPtyReadable, &st);

  const auto startDeadline = SteadyClock::now() + opts_.timings.startLimit;
  bool timedOut = false;
  while (!ctx.Done() && !st.ptyClosed && !st.clientDone) {
    if (!st.sawOutput && SteadyClock::now() >= startDeadline) {
      timedOut = true;
      break;
    }
    if (ssh_event_dopoll(ev, 100) == SSH_ERROR) break;
    if ((ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;
  }
  ssh_event_remove_fd(ev, master);

  int status = 0;
  bool exited = ::waitpid(pid, &status, WNOHANG) == pid;
  if (!exited) {
    if (::kill(pid, SIGKILL) != 0) logging::Debug("could not stop the SSH shell process: {}", Error::FromErrno(errno, "kill"));
    exited = ::waitpid(pid, &status, 0) == pid;
  }
  st.master = -1;
  ::close(master);

  if (timedOut) {
    endWith(st.channel, "the session did not start in time\n", 1);
    return false;
  }
  const bool ok = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!st.clientDone && !ctx.Done()) {
    endWith(st.channel, "", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }
  return ok;
}

Result<std::unique_ptr<Server>> DefaultSSHServer(std::string_view hostKeyPEM, std::string_view listenAddress,
                                                 ServerOptions options) {
  std::string host, port;
  if (listenAddress.starts_with('[')) {
    const size_t close = listenAddress.find("]:");
    if (close == std::string_view::npos) return Fail(fmt::format("listen tcp {}: missing port in address", listenAddress));
    host = std::string(listenAddress.substr(1, close - 1));
    port = std::string(listenAddress.substr(close + 2));
  } else {
    const size_t colon = listenAddress.rfind(':');
    if (colon == std::string_view::npos) return Fail(fmt::format("listen tcp {}: missing port in address", listenAddress));
    host = std::string(listenAddress.substr(0, colon));
    port = std::string(listenAddress.substr(colon + 1));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(fmt::format("listen tcp {}: {}", listenAddress, ::gai_strerror(rc)));
  }
  int fd = -1;
  int err = 0;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) return Fail(Error::FromErrno(err, fmt::format("listen tcp {}", listenAddress)));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string address = peerAddress(fd);
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char h[NI_MAXHOST], p[NI_MAXSERV];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof h, p, sizeof p,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      address = ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", h, p) : fmt::format("{}:{}", h, p);
    }
  }
  return std::unique_ptr<Server>(new DefaultServer(std::string(hostKeyPEM), fd, std::move(address), std::move(options)));
}

std::string ListenAddressOf(const Server& server) {
  const auto* s = dynamic_cast<const DefaultServer*>(&server);
  return s != nullptr ? s->Address() : "";
}

}  // namespace vl::shell
