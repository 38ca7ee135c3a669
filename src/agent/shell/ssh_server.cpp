// The SSH server: admits registered peer keys and runs interactive login
// shells on pseudo terminals.
//
//   listener ──readable (poller)──> accept, at most maxUnauthenticated
//   connections before and maxSessions after authentication
//   session socket ──readable/writable (poller)──> key exchange, public-key
//       auth ──> channel: pty? env… shell ──> account check (blocking pool)
//       ──> forkpty($SHELL -l) ──> pty readable/writable, shell's exit
//       (its pidfd) ──> exit status, close, the client's hang-up ──> freed
//
// Execution: every descriptor is watched by the process's poller, which
// posts its readiness to the server's one strand; libssh runs in
// non-blocking mode and every handler does what can be done without waiting,
// then re-arms the watches. Limits are timers posted to the same strand. No
// thread belongs to the server, a connection or a shell.
//
// Stop closes the strand (no handler runs afterwards), closes the listener,
// and ends every session on the caller's thread: its connection is dropped
// and its shell killed and reaped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "agent/shell/shell.h"
#include "agent/shell/sshkey.h"
#include "platform/core/clock.h"
#include "platform/core/executor.h"
#include "platform/core/poller.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::shell {

class DefaultServer;

namespace {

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

// The account a client's user name logs in as, when it may: `allowedName`
// is the one account sessions may use (empty: the one running the process).
std::optional<Account> accountFor(const std::string& allowedName, const std::string& user) {
  const std::optional<Account> own = lookupAccount(nullptr, ::geteuid());
  const std::optional<Account> allowed = allowedName.empty() ? own : lookupAccount(&allowedName, 0);
  if (!allowed) return std::nullopt;
  // "root" and the empty name stand for the account that runs the process,
  // and count only when that is the allowed account.
  if (user.empty() || user == "root") {
    if (own && own->uid == allowed->uid) return allowed;
    return user == allowed->name ? allowed : std::nullopt;
  }
  return user == allowed->name ? allowed : std::nullopt;
}

// The groups a shell of another account than the process's runs with.
std::vector<gid_t> groupsOf(const Account& account) {
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    ::getgrouplist(account.name.c_str(), account.gid, groups.data(), &n);
  }
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  return groups;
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

// Where a connection is: its slot counts toward the unauthenticated
// connections, then toward the sessions.
enum class Phase { Unauthenticated, Session };

// How far a connection got.
enum class Stage {
  Handshake,  // banners and key exchange
  Login,      // authentication and the session channel's requests
  Account,    // the shell was asked for; the account is being looked up
  Running,    // the shell runs on its pseudo terminal
  Reaping,    // the shell ends; waiting for its exit
  Closing,    // the exit status and close are on their way; waiting for the hang-up
  Done,
};

// A client may type ahead of the shell's start; this much of it is kept.
constexpr size_t kMaxPendingInput = 64 * 1024;
// Input the shell has not read yet, at most; beyond it input is dropped.
constexpr size_t kMaxUnreadInput = 1024 * 1024;
// After the close, how long the client has to hang up.
constexpr std::chrono::seconds kGoodbye{4};

// One connection, on the server's strand only (and on Stop's thread once
// the strand is closed).
struct Session {
  uint64_t id = 0;
  DefaultServer* server = nullptr;
  std::string client;
  Phase phase = Phase::Unauthenticated;
  Stage stage = Stage::Handshake;
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  int fd = -1;  // owned by `s`
  // The socket as the poller watches it: a duplicate of `fd`, owned here.
  // libssh closes `fd` itself when the connection fails, and the number may
  // be reused at once; the watch must never be removed by a number that now
  // names another file, so it is removed by this one, closed after it.
  int watchFd = -1;
  PollWatch socketWatch;
  Timer handshakeTimer, loginTimer, startTimer, goodbyeTimer;

  // What the client asked for on its session channel.
  std::string user;
  ssh_channel channel = nullptr;
  bool ptyRequested = false;
  std::string term;
  winsize size{};
  std::vector<std::string> env;
  bool started = false;     // a shell or a command was asked for
  bool clientDone = false;  // the client closed the channel

  // The shell.
  pid_t pid = -1;
  Fd pidfd;
  PollWatch exitWatch;
  int master = -1;
  PollWatch ptyWatch;
  std::string toPty;  // the client's input the shell has not read yet
  size_t droppedInput = 0;
  bool sawOutput = false;
  bool ptyClosed = false;
  bool timedOut = false;

  ssh_server_callbacks_struct serverCb{};
  ssh_channel_callbacks_struct channelCb{};

  bool lost = false;  // the connection failed: nothing more comes from it

  bool sessionClosed() const { return lost || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0; }
};

int onAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char state, void* userdata);
ssh_channel onChannelOpen(ssh_session s, void* userdata);

// Writes a refusal to the client and ends the session with that status.
void endWith(ssh_channel ch, std::string_view message, int status) {
  if (!message.empty()) ssh_channel_write(ch, message.data(), static_cast<uint32_t>(message.size()));
  ssh_channel_request_send_exit_status(ch, status);
  ssh_channel_send_eof(ch);
  ssh_channel_close(ch);
}

}  // namespace

class DefaultServer final : public Server {
 public:
  DefaultServer(std::string hostKeyPEM, int listener, std::string address, ServerOptions opts)
      : hostKeyPEM_(std::move(hostKeyPEM)),
        opts_(std::move(opts)),
        listener_(listener),
        address_(std::move(address)),
        strand_(std::make_shared<Strand>()) {}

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
    if (started_ || stopped_) return Fail("the SSH server cannot be started again");
    bind_ = ssh_bind_new();
    if (bind_ == nullptr) return Fail("ssh: out of memory");
    // The bind owns the key from here on.
    if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key->get()) != SSH_OK) {
      return Fail(fmt::format("ssh: could not use the host key: {}", ssh_get_error(bind_)));
    }
    (void)key->release();
    // Armed once stored: the handler re-arms the watch from the strand.
    auto watch = Poller::Shared().Watch(
        listener_, *strand_, [this](uint32_t) { onAcceptable(); }, 0);
    if (!watch) return Fail(Wrap("ssh: watch the listener", watch.error()));
    listenWatch_ = std::move(*watch);
    listenWatch_.Rearm();
    started_ = true;
    logging::Info("SSH server is accepting connections on {}", address_);
    return {};
  }

  Result<void> Stop() override {
    {
      std::lock_guard l(mu_);
      if (stopped_) return Fail(fmt::format("close tcp {}: use of closed network connection", address_));
      stopped_ = true;
    }
    // No handler runs once the strand is closed: what it owned is this
    // thread's now.
    strand_->Close();
    listenWatch_.Cancel();
    ::close(listener_);
    for (auto& [_, session] : sessions_) drop(*session);
    sessions_.clear();
    return {};
  }

  const std::string& Address() const { return address_; }

  // Moves an authenticated connection into the sessions when there is room.
  bool takeSessionSlot(Session& session) {
    if (session.phase == Phase::Session) return true;
    const size_t sessions = static_cast<size_t>(
        std::ranges::count_if(sessions_, [](const auto& entry) { return entry.second->phase == Phase::Session; }));
    if (sessions >= opts_.timings.maxSessions) return false;
    session.phase = Phase::Session;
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

  // From the channel's data callback: the client's input for the shell.
  void input(Session& st, const char* bytes, size_t len) {
    if (st.ptyClosed) return;
    const size_t cap = st.master >= 0 ? kMaxUnreadInput : kMaxPendingInput;
    const size_t room = cap - std::min(cap, st.toPty.size());
    st.toPty.append(bytes, std::min(len, room));
    if (len > room && st.master >= 0) {
      if (st.droppedInput == 0) logging::Warn("SSH session: the shell does not read its input, dropping what comes");
      st.droppedInput += len - room;
    }
    writePty(st);
  }

  void resize(Session& st) {
    if (st.master >= 0) ::ioctl(st.master, TIOCSWINSZ, &st.size);
  }

 private:
  // ---- accepting ----

  void onAcceptable() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          listenWatch_.Rearm();
          return;
        }
        logging::Warn("SSH server stopped accepting: {}", Error::FromErrno(errno, "accept"));
        return;
      }
      const size_t unauthenticated = static_cast<size_t>(std::ranges::count_if(
          sessions_, [](const auto& entry) { return entry.second->phase == Phase::Unauthenticated; }));
      if (unauthenticated >= opts_.timings.maxUnauthenticated) {
        // One line per episode: a flood of connections must not flood the log.
        if (!unauthenticatedFull_)
          logging::Warn("SSH server: {} connections are not yet authenticated, refusing the client at {} and others",
                        unauthenticated, peerAddress(fd));
        unauthenticatedFull_ = true;
        ::close(fd);
        continue;
      }
      unauthenticatedFull_ = false;
      open(fd);
    }
  }

  void open(int fd) {
    auto st = std::make_unique<Session>();
    st->id = ++nextID_;
    st->server = this;
    st->client = peerAddress(fd);
    st->s = ssh_new();
    if (st->s == nullptr) {
      ::close(fd);
      return;
    }
    // The session owns the socket once accepted.
    if (ssh_bind_accept_fd(bind_, st->s, fd) != SSH_OK) {
      logging::Debug("SSH connection from {} not accepted: {}", st->client, ssh_get_error(bind_));
      const bool owned = ssh_get_fd(st->s) == fd;
      ssh_free(st->s);
      if (!owned) ::close(fd);
      return;
    }
    st->fd = fd;
    st->watchFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (st->watchFd < 0) {
      logging::Warn("SSH connection from {} not served: {}", st->client, Error::FromErrno(errno, "dup"));
      ssh_free(st->s);
      return;
    }
    ssh_set_blocking(st->s, 0);
    st->serverCb.userdata = st.get();
    st->serverCb.auth_pubkey_function = onAuthPubkey;
    st->serverCb.channel_open_request_session_function = onChannelOpen;
    ssh_callbacks_init(&st->serverCb);
    ssh_set_server_callbacks(st->s, &st->serverCb);
    ssh_set_auth_methods(st->s, SSH_AUTH_METHOD_PUBLICKEY);

    auto watch =
        Poller::Shared().Watch(st->watchFd, *strand_, [this, id = st->id](uint32_t) { step(id, Source::Socket); });
    if (!watch) {
      logging::Warn("SSH connection from {} not served: {}", st->client, watch.error());
      ssh_free(st->s);
      ::close(st->watchFd);
      return;
    }
    st->socketWatch = std::move(*watch);
    // The banners and the key exchange get a short limit of their own, so
    // connections that send nothing leave soon; the rest of the login gets
    // the longer one.
    st->handshakeTimer =
        SystemClock::Get().PostAfter(std::max(opts_.timings.handshakeLimit, std::chrono::milliseconds(1)), *strand_,
                                     [this, id = st->id] { step(id, Source::HandshakeLimit); });
    st->loginTimer = SystemClock::Get().PostAfter(std::max(opts_.timings.loginLimit, std::chrono::milliseconds(1000)),
                                                  *strand_, [this, id = st->id] { step(id, Source::LoginLimit); });
    const uint64_t id = st->id;
    sessions_.emplace(id, std::move(st));
    // Our banner goes out now.
    step(id, Source::Socket);
  }

  // ---- one session ----

  // Settle: only moves the session on, after a change made outside step.
  enum class Source { Socket, Pty, Exit, HandshakeLimit, LoginLimit, StartLimit, Goodbye, Settle };

  // Every event of a session comes here: it does what the event allows,
  // moves the session on as far as it can go without waiting, and re-arms
  // what it waits for next.
  void step(uint64_t id, Source source) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    Session& st = *it->second;
    switch (source) {
      case Source::Socket:
        if (st.stage == Stage::Handshake) {
          handshake(st);
        } else if (st.stage != Stage::Done && !st.lost && ssh_event_dopoll(st.ev, 0) == SSH_ERROR) {
          logging::Debug("SSH connection with {} failed: {}", st.client, ssh_get_error(st.s));
          st.lost = true;
        }
        break;
      case Source::Settle:
        break;
      case Source::Pty:
        if (st.stage == Stage::Running) {
          readPty(st);
          writePty(st);
        }
        break;
      case Source::Exit:
        if (st.stage == Stage::Reaping) reap(st);
        break;
      case Source::HandshakeLimit:
        if (st.stage == Stage::Handshake) {
          logging::Debug("SSH handshake with {} failed: it did not finish in time", st.client);
          st.stage = Stage::Done;
        }
        break;
      case Source::LoginLimit:
        if (st.stage == Stage::Handshake) st.stage = Stage::Done;
        if (st.stage == Stage::Login) closing(st);
        break;
      case Source::StartLimit:
        if (st.stage == Stage::Running && !st.sawOutput) {
          st.timedOut = true;
          endShell(st);
        }
        break;
      case Source::Goodbye:
        if (st.stage == Stage::Closing) st.stage = Stage::Done;
        break;
    }
    advance(st);
    if (st.stage == Stage::Done) {
      drop(st);
      sessions_.erase(it);
      return;
    }
    rearm(st);
  }

  void handshake(Session& st) {
    const int rc = ssh_handle_key_exchange(st.s);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      logging::Debug("SSH handshake with {} failed: {}", st.client, ssh_get_error(st.s));
      st.stage = Stage::Done;
      return;
    }
    st.handshakeTimer.Stop();
    st.ev = ssh_event_new();
    if (st.ev == nullptr || ssh_event_add_session(st.ev, st.s) != SSH_OK) {
      logging::Debug("SSH connection with {} not served: out of memory", st.client);
      st.stage = Stage::Done;
      return;
    }
    st.stage = Stage::Login;
  }

  // Moves the session on from what its state shows.
  void advance(Session& st) {
    if (st.stage == Stage::Login) {
      if (st.sessionClosed()) {
        st.stage = Stage::Done;
      } else if (st.started) {
        st.loginTimer.Stop();
        // The name is the client's own text: quoted, so that it cannot add
        // lines or terminal escapes to the log, the support archive or the
        // client's screen.
        logging::Info("SSH session for {} starting, client at {}", Quote(st.user), st.client);
        lookUpAccount(st);
      }
    }
    if (st.stage == Stage::Running) {
      // The client's window may have grown: the shell's output flows again.
      readPty(st);
      if (st.ptyClosed || st.clientDone || st.sessionClosed()) endShell(st);
    }
    if (st.stage == Stage::Closing && st.sessionClosed()) st.stage = Stage::Done;
  }

  void rearm(Session& st) {
    // A closed connection stays readable: it is not watched any more.
    if (st.sessionClosed()) {
      unwatchSocket(st);
    } else {
      const bool writePending = (ssh_get_poll_flags(st.s) & SSH_WRITE_PENDING) != 0;
      st.socketWatch.Rearm(PollWatch::kReadable | (writePending ? uint32_t{PollWatch::kWritable} : 0u));
    }
    if (st.stage == Stage::Running) {
      const bool windowOpen = st.channel != nullptr && ssh_channel_window_size(st.channel) > 0;
      const uint32_t events =
          (windowOpen ? uint32_t{PollWatch::kReadable} : 0u) | (st.toPty.empty() ? 0u : uint32_t{PollWatch::kWritable});
      if (events != 0) st.ptyWatch.Rearm(events);
    }
  }

  void closing(Session& st) {
    st.stage = Stage::Closing;
    st.goodbyeTimer =
        SystemClock::Get().PostAfter(kGoodbye, *strand_, [this, id = st.id] { step(id, Source::Goodbye); });
  }

  // ---- the account and the shell ----

  void lookUpAccount(Session& st) {
    st.stage = Stage::Account;
    // Account and group look-ups may ask a directory service: they run on
    // the blocking pool and post their answer back.
    const bool posted = BlockingPool::Shared().TryPost(
        [strand = std::weak_ptr<Strand>(strand_), this, id = st.id, allowed = opts_.account, user = st.user] {
          std::optional<Account> account = accountFor(allowed, user);
          std::vector<gid_t> groups;
          if (account && account->uid != ::geteuid()) groups = groupsOf(*account);
          if (auto s = strand.lock()) {
            s->Post([this, id, account = std::move(account), groups = std::move(groups)] {
              onAccount(id, account, groups);
            });
          }
        });
    if (!posted) {
      logging::Warn("SSH session for {} did not start: {}", Quote(st.user), ErrPoolFull);
      endWith(st.channel, "", 1);
      closing(st);
    }
  }

  void onAccount(uint64_t id, const std::optional<Account>& account, const std::vector<gid_t>& groups) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->stage != Stage::Account) return;
    Session& st = *it->second;
    if (!account) {
      // The same answer for a name that is not an account and for one that
      // is not allowed here: which accounts exist stays private.
      endWith(st.channel, fmt::format("the remote device has no user account named {}\n", EscapeControls(st.user)), 1);
      logging::Warn("SSH session from {} for user {} did not start", st.client, Quote(st.user));
      closing(st);
    } else if (!st.ptyRequested) {
      endWith(st.channel, "only interactive terminal sessions are accepted here\n", 1);
      logging::Debug("SSH session closed");
      closing(st);
    } else {
      startShell(st, *account, groups);
    }
    step(id, Source::Settle);
  }

  void startShell(Session& st, const Account& account, const std::vector<gid_t>& groups) {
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
    logging::Debug("shell login command: {} -l", shell);

    int master = -1;
    winsize ws = st.size;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
      logging::Error("could not start the login shell: {}", Error::FromErrno(errno, "forkpty"));
      endWith(st.channel, "", 1);
      closing(st);
      return;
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
    st.pid = pid;
    st.master = master;
    st.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto watch = Poller::Shared().Watch(
        master, *strand_, [this, id = st.id](uint32_t) { step(id, Source::Pty); },
        PollWatch::kReadable | PollWatch::kWritable);
    st.stage = Stage::Running;
    if (!watch) {
      logging::Error("could not watch the login shell's terminal: {}", watch.error());
      endShell(st);
      return;
    }
    st.ptyWatch = std::move(*watch);
    st.startTimer = SystemClock::Get().PostAfter(opts_.timings.startLimit, *strand_,
                                                 [this, id = st.id] { step(id, Source::StartLimit); });
  }

  // The shell's output to the client, as much as the channel's window takes.
  void readPty(Session& st) {
    while (!st.ptyClosed && st.master >= 0) {
      const uint32_t window = ssh_channel_window_size(st.channel);
      if (window == 0) return;
      char buf[16384];
      const ssize_t n = ::read(st.master, buf, std::min<size_t>(sizeof buf, window));
      if (n > 0) {
        st.sawOutput = true;
        if (ssh_channel_write(st.channel, buf, static_cast<uint32_t>(n)) == SSH_ERROR) return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        st.ptyClosed = true;  // the shell and everything it started are gone
      }
    }
  }

  void writePty(Session& st) {
    while (st.master >= 0 && !st.ptyClosed && !st.toPty.empty()) {
      const ssize_t n = ::write(st.master, st.toPty.data(), st.toPty.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        st.toPty.clear();
        return;
      }
      st.toPty.erase(0, static_cast<size_t>(n));
    }
  }

  // The shell is to end (it closed its terminal, the client left, or it
  // showed nothing in time): killed unless it has exited, then reaped once
  // its exit shows on its pidfd.
  void endShell(Session& st) {
    st.stage = Stage::Reaping;
    st.startTimer.Stop();
    st.ptyWatch.Cancel();
    int status = 0;
    if (::waitpid(st.pid, &status, WNOHANG) == st.pid) {
      shellEnded(st, true, status);
      return;
    }
    if (::kill(st.pid, SIGKILL) != 0)
      logging::Debug("could not stop the SSH shell process: {}", Error::FromErrno(errno, "kill"));
    if (st.pidfd.Valid()) {
      auto watch =
          Poller::Shared().Watch(st.pidfd.Get(), *strand_, [this, id = st.id](uint32_t) { step(id, Source::Exit); });
      if (watch) {
        st.exitWatch = std::move(*watch);
        return;
      }
    }
    // No pidfd: a killed process is reaped at once.
    const bool exited = ::waitpid(st.pid, &status, 0) == st.pid;
    shellEnded(st, exited, status);
  }

  void reap(Session& st) {
    int status = 0;
    const pid_t r = ::waitpid(st.pid, &status, WNOHANG);
    if (r == 0) {
      st.exitWatch.Rearm();
      return;
    }
    st.exitWatch.Cancel();
    shellEnded(st, r == st.pid, status);
  }

  void shellEnded(Session& st, bool exited, int status) {
    st.pid = -1;
    st.ptyWatch.Cancel();
    ::close(st.master);
    st.master = -1;
    if (st.droppedInput > 0)
      logging::Warn("SSH session: {} bytes of input the shell did not read were dropped", st.droppedInput);
    if (st.timedOut) {
      endWith(st.channel, "the session did not start in time\n", 1);
    } else {
      if (!st.clientDone) {
        endWith(st.channel, "",
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
      }
      if (exited && WIFEXITED(status) && WEXITSTATUS(status) == 0) logging::Debug("SSH session closed");
    }
    closing(st);
  }

  // Ends a session at once: on the strand when it is done, on Stop's thread
  // for the ones still open.
  void drop(Session& st) {
    unwatchSocket(st);
    st.ptyWatch.Cancel();
    st.exitWatch.Cancel();
    st.handshakeTimer.Stop();
    st.loginTimer.Stop();
    st.startTimer.Stop();
    st.goodbyeTimer.Stop();
    if (st.pid > 0) {
      ::kill(st.pid, SIGKILL);
      ::waitpid(st.pid, nullptr, 0);
      st.pid = -1;
    }
    if (st.master >= 0) ::close(st.master);
    st.master = -1;
    if (st.ev != nullptr) {
      ssh_event_remove_session(st.ev, st.s);
      ssh_event_free(st.ev);
      st.ev = nullptr;
    }
    if (st.channel != nullptr) ssh_channel_free(st.channel);
    st.channel = nullptr;
    // The socket closes with the session.
    ssh_disconnect(st.s);
    ssh_free(st.s);
    st.s = nullptr;
  }

  // The watch goes before its descriptor; the connection is then held open
  // by libssh alone.
  void unwatchSocket(Session& st) {
    st.socketWatch.Cancel();
    if (st.watchFd >= 0) ::close(st.watchFd);
    st.watchFd = -1;
  }

  const std::string hostKeyPEM_;
  const ServerOptions opts_;
  const int listener_;
  const std::string address_;
  ssh_bind bind_ = nullptr;  // set once by Start, before the listener is watched

  std::mutex mu_;  // guards the three below
  std::map<std::string, detail::SshKey> authorizedKeys_;
  bool started_ = false;
  bool stopped_ = false;

  // On the strand (on Stop's thread once it is closed).
  PollWatch listenWatch_;
  std::map<uint64_t, std::unique_ptr<Session>> sessions_;
  uint64_t nextID_ = 0;
  bool unauthenticatedFull_ = false;  // the last connection was refused for want of a slot

  // Shared so that a look-up on the blocking pool can post back safely once
  // the server is gone.
  std::shared_ptr<Strand> strand_;
};

namespace {

// ---- callbacks of the SSH library, run on the server's strand --------------

int onAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char state, void* userdata) {
  auto* st = static_cast<Session*>(userdata);
  if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) return SSH_AUTH_DENIED;
  if (!st->server->authorized(key)) return SSH_AUTH_DENIED;
  if (state == SSH_PUBLICKEY_STATE_VALID) {
    if (!st->server->takeSessionSlot(*st)) {
      logging::Warn("SSH session limit reached, refusing an authenticated client");
      return SSH_AUTH_DENIED;
    }
    st->user = user != nullptr ? user : "";
  }
  return SSH_AUTH_SUCCESS;
}

int onPty(ssh_session, ssh_channel, const char* term, int width, int height, int pxw, int pxh, void* userdata) {
  auto* st = static_cast<Session*>(userdata);
  st->ptyRequested = true;
  st->term = term != nullptr ? term : "";
  st->size = winsize{static_cast<unsigned short>(height), static_cast<unsigned short>(width),
                     static_cast<unsigned short>(pxw), static_cast<unsigned short>(pxh)};
  return 0;
}

int onWindowChange(ssh_session, ssh_channel, int width, int height, int pxw, int pxh, void* userdata) {
  auto* st = static_cast<Session*>(userdata);
  st->size = winsize{static_cast<unsigned short>(height), static_cast<unsigned short>(width),
                     static_cast<unsigned short>(pxw), static_cast<unsigned short>(pxh)};
  st->server->resize(*st);
  return 0;
}

int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* userdata) {
  auto* st = static_cast<Session*>(userdata);
  st->env.push_back(fmt::format("{}={}", name != nullptr ? name : "", value != nullptr ? value : ""));
  return 0;
}

int onShell(ssh_session, ssh_channel, void* userdata) {
  static_cast<Session*>(userdata)->started = true;
  return 0;
}

int onExec(ssh_session, ssh_channel, const char*, void* userdata) {
  static_cast<Session*>(userdata)->started = true;
  return 0;
}

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
  auto* st = static_cast<Session*>(userdata);
  st->server->input(*st, static_cast<const char*>(data), len);
  return static_cast<int>(len);
}

void onClose(ssh_session, ssh_channel, void* userdata) {
  static_cast<Session*>(userdata)->clientDone = true;
}

ssh_channel onChannelOpen(ssh_session s, void* userdata) {
  auto* st = static_cast<Session*>(userdata);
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

Result<std::unique_ptr<Server>> DefaultSSHServer(std::string_view hostKeyPEM, std::string_view listenAddress,
                                                 ServerOptions options) {
  std::string host, port;
  if (listenAddress.starts_with('[')) {
    const size_t close = listenAddress.find("]:");
    if (close == std::string_view::npos)
      return Fail(fmt::format("listen tcp {}: missing port in address", listenAddress));
    host = std::string(listenAddress.substr(1, close - 1));
    port = std::string(listenAddress.substr(close + 2));
  } else {
    const size_t colon = listenAddress.rfind(':');
    if (colon == std::string_view::npos)
      return Fail(fmt::format("listen tcp {}: missing port in address", listenAddress));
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
  return std::unique_ptr<Server>(
      new DefaultServer(std::string(hostKeyPEM), fd, std::move(address), std::move(options)));
}

std::string ListenAddressOf(const Server& server) {
  const auto* s = dynamic_cast<const DefaultServer*>(&server);
  return s != nullptr ? s->Address() : "";
}

}  // namespace vl::shell
