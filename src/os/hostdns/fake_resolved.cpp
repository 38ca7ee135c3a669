/*
 * Serves the name and link methods of systemd-resolved on a private D-Bus daemon and records what
 * callers set. The daemon is started first, because the service connects to its socket. After that
 * a single thread processes the connection: the sd-bus handlers run on it and write to Shared
 * under its mutex, and the getters read from other threads under the same mutex. Shutdown goes the
 * other way: wake and join the thread, close the connection, then stop the daemon.
 */
#include "os/hostdns/fake_resolved.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/core/thread.h"

namespace vl::hostdns {

// `mu` guards the links and the counters. `bus` needs no lock: Start sets it before the thread
// exists, the thread alone uses it while running, and the destructor touches it only after the
// join. The handlers hold a raw pointer to this object, so it must outlive the connection.
struct FakeResolved::Shared {
  mutable std::mutex mu;
  std::map<int, LinkSettings> links;
  int reverts = 0;
  int flushes = 0;
  sd_bus* bus = nullptr;
};

namespace {

FakeResolved::Shared* sharedOf(void* userdata) { return static_cast<FakeResolved::Shared*>(userdata); }

// Parses an interface index and an array of (address family, bytes), such as 3, [(AF_INET, 192 0 2
// 1)]. The link is changed only once the whole message has been read, so a malformed call records
// nothing. A negative return makes sd-bus answer the caller with an error.
int onSetDNS(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  std::vector<IPAddr> servers;
  if ((r = sd_bus_message_enter_container(m, 'a', "(iay)")) < 0) return r;
  // Returns 0 at the end of the array, which ends the loop normally; a negative result ends it too
  // and is caught right after.
  while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int family = 0;
    const void* data = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
    // `data` points into the message and is valid only as long as the message is, so the bytes are
    // copied out below.
    if ((r = sd_bus_message_read_array(m, 'y', &data, &size)) < 0) return r;
    const auto* b = static_cast<const uint8_t*>(data);
    if (family == AF_INET && size == 4) {
      servers.push_back(IPAddr::V4(b[0], b[1], b[2], b[3]));
    } else if (family == AF_INET6 && size == 16) {
      std::array<uint8_t, 16> a{};
      std::copy(b, b + 16, a.begin());
      servers.push_back(IPAddr::V6(a));
    } else {
      return -EINVAL;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  {
    std::lock_guard l(sharedOf(userdata)->mu);
    // Replaces the link's previous list and creates the entry on first mention. An empty array
    // therefore leaves a link without servers, which is not the same as a reverted one.
    sharedOf(userdata)->links[ifindex].servers = std::move(servers);
  }
  return sd_bus_reply_method_return(m, nullptr);
}

int onSetDomains(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int ifindex = 0;
  int r = sd_bus_message_read(m, "i", &ifindex);
  if (r < 0) return r;
  std::vector<LinkDomain> domains;
  if ((r = sd_bus_message_enter_container(m, 'a', "(sb)")) < 0) return r;
  const char* name = nullptr;
  // sd-bus stores a D-Bus boolean as an int; reading into a bool would write past it.
  int routing = 0;
  while ((r = sd_bus_message_read(m, "(sb)", &name, &routing)) > 0) domains.push_back({name, routing != 0});
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  {
    std::lock_guard l(sharedOf(userdata)->mu);
    sharedOf(userdata)->links[ifindex].domains = std::move(domains);
  }
  return sd_bus_reply_method_return(m, nullptr);
}

int onSetDefaultRoute(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int ifindex = 0, on = 0;
  if (int r = sd_bus_message_read(m, "ib", &ifindex, &on); r < 0) return r;
  {
    std::lock_guard l(sharedOf(userdata)->mu);
    sharedOf(userdata)->links[ifindex].defaultRoute = on != 0;
  }
  return sd_bus_reply_method_return(m, nullptr);
}

int onRevert(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int ifindex = 0;
  if (int r = sd_bus_message_read(m, "i", &ifindex); r < 0) return r;
  {
    std::lock_guard l(sharedOf(userdata)->mu);
    // Erasing an unknown link does nothing, but the call still counts as a revert.
    sharedOf(userdata)->links.erase(ifindex);
    ++sharedOf(userdata)->reverts;
  }
  return sd_bus_reply_method_return(m, nullptr);
}

int onFlush(sd_bus_message* m, void* userdata, sd_bus_error*) {
  {
    std::lock_guard l(sharedOf(userdata)->mu);
    ++sharedOf(userdata)->flushes;
  }
  return sd_bus_reply_method_return(m, nullptr);
}

// sd-bus compares a call's signature with the one given here before it runs the handler, so each
// string must match what its handler reads. The table is used for as long as the object is
// registered and so has to be static.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", onSetDNS, 0),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", onSetDomains, 0),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", onSetDefaultRoute, 0),
    SD_BUS_METHOD("RevertLink", "i", "", onRevert, 0),
    SD_BUS_METHOD("FlushCaches", "", "", onFlush, 0),
    SD_BUS_VTABLE_END,
};

// Start replaces @SOCKET@ with the real path. The allow rules are needed because the daemon
// refuses to let clients own names or exchange messages unless a policy permits it.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

}  // namespace

Result<std::unique_ptr<PrivateSystemBus>> PrivateSystemBus::Start(const std::string& dir) {
  std::unique_ptr<PrivateSystemBus> b(new PrivateSystemBus());
  const std::string socket = dir + "/system_bus_socket";
  const std::string config = dir + "/bus.conf";
  {
    std::string text = kConfig;
    text.replace(text.find("@SOCKET@"), 8, socket);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(config) << text;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  // Both arguments are built before the fork. The child of a threaded process should not allocate,
  // as another thread may have held the heap lock at that moment.
  const std::string printArg = "--print-address=" + std::to_string(fds[1]);
  const std::string configArg = "--config-file=" + config;
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork"));
  // The child clears close-on-exec on the write end alone, so the daemon inherits just that
  // descriptor. If dbus-daemon cannot be run, the child exits, its end of the pipe closes and the
  // parent's read returns 0.
  if (pid == 0) {
    ::fcntl(fds[1], F_SETFD, 0);
    ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", configArg.c_str(), printArg.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stored before the next step that can fail, so that an early return stops and reaps the daemon
  // through the destructor.
  b->pid_ = pid;
  // While the parent held a write end too, a daemon that died would never show up as end of file.
  writeEnd.Reset();
  // The daemon prints its address once it listens.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    pollfd p{readEnd.Get(), POLLIN, 0};
    // The 60 seconds apply to each wait for a byte, not to the whole start.
    if (::poll(&p, 1, 60000) <= 0) return Fail("dbus-daemon did not start (is the dbus-daemon package installed?)");
    ssize_t n = ::read(readEnd.Get(), &c, 1);
    if (n <= 0) return Fail("dbus-daemon did not start (is the dbus-daemon package installed?)");
    line += c;
  }
  // The printed line only signals readiness; the address is put together from the known path.
  b->address_ = "unix:path=" + socket;
  return b;
}

// The wait reaps the child and ensures that the daemon is gone on return. The test for a positive
// pid matters: kill with -1 would signal every process the user is allowed to signal.
PrivateSystemBus::~PrivateSystemBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Result<std::unique_ptr<FakeResolved>> FakeResolved::Start(const std::string& dir) {
  std::unique_ptr<FakeResolved> f(new FakeResolved());
  auto privateBus = PrivateSystemBus::Start(dir);
  if (!privateBus) return Fail(privateBus.error());
  f->bus_ = std::move(*privateBus);
  f->address_ = f->bus_->Address();

  f->shared_ = std::make_shared<Shared>();
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, f->address_.c_str());
  // Makes sd-bus register with the daemon (Hello), without which it could not own a name. It has
  // to be set before the connection starts.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                 kVtable, f->shared_.get());
  // Waits for the daemon's reply, so the name is already owned when Start returns, and the methods
  // are in place before anyone can find it.
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0);
  // Stored even after a failure, so that the destructor releases the connection.
  f->shared_->bus = bus;
  if (r < 0) return Fail(Error::FromErrno(-r, "serve the stand-in resolver on the private bus"));
  f->wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The raw pointer stays good when the unique_ptr is moved, and the destructor joins the thread
  // before the object goes away.
  f->thread_ = std::thread([p = f.get()] {
    SetThreadName("fake-resolved");
    p->serve();
  });
  return f;
}

void FakeResolved::serve() {
  sd_bus* bus = shared_->bus;
  while (true) {
    int r;
    // Runs until nothing is left, because messages sd-bus has already read into its own queue no
    // longer make the socket readable, and the poll below would sleep on them.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return;
    // Built anew each round, since sd-bus asks for POLLOUT only while it has output waiting.
    pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
  }
}

FakeResolved::~FakeResolved() {
  // No thread exists if Start failed early. Otherwise the write makes `wake_` readable, which ends
  // serve's endless poll, and the join must come before the connection is closed under it.
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }
  // `shared_` is still null when the private bus did not start. The daemon is stopped after this,
  // when `bus_` is destroyed.
  if (shared_ && shared_->bus) sd_bus_flush_close_unref(shared_->bus);
}

// Returns a copy made under the lock, so the caller's map does not change with later calls.
std::map<int, LinkSettings> FakeResolved::Links() const {
  std::lock_guard l(shared_->mu);
  return shared_->links;
}

int FakeResolved::Reverts() const {
  std::lock_guard l(shared_->mu);
  return shared_->reverts;
}

int FakeResolved::Flushes() const {
  std::lock_guard l(shared_->mu);
  return shared_->flushes;
}

}  // namespace vl::hostdns
