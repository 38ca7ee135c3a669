// The browser flow's callback server: a small HTTP/1.1 server on a loopback
// address for the length of one wait. The listening socket and each
// connection are watched on the process's poller; accepting, reading and
// writing run on the server's strand and never block. The waiter is handed
// each redirect on that strand and later names the page to show; nothing
// waits in between.
//
// Any local process can connect: a connection gets a few seconds to send its
// request, and when every slot is taken the oldest connection that waits for
// nothing from the waiter makes room for the newcomer, so idle connections
// can never keep the browser's redirect out.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agent/signin/internal.h"
#include "platform/core/netaddr.h"
#include "platform/logging/logging.h"

namespace vl::signin::detail {

namespace {

constexpr size_t kMaxRequest = 16 * 1024;  // request line and headers
constexpr size_t kMaxConns = 32;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' is a blank, %XX a byte; a malformed escape is kept as
// it stands.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

}  // namespace

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // The first value of a repeated key counts.
    out.emplace(unescape(pair.substr(0, eq)), eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1)));
  }
  return out;
}

struct CallbackServer::Core : std::enable_shared_from_this<Core> {
  struct Conn {
    uint64_t id = 0;
    Fd fd;
    PollWatch watch;
    std::string in, out;
    bool requestRead = false;  // no more reading: answered, or handed to the waiter
    bool toWaiter = false;     // the waiter is told once the answer is written
    Timer readLimit;           // ends the connection when its request is late
  };

  Core(Poller& p, Executor& under, Fd l, Clock& c, Duration limit, OnRequest r)
      : poller(p), listener(std::move(l)), clock(c), readLimit(limit), onRequest(std::move(r)), strand(under) {}

  // ---- on the strand ----

  void onAccept() {
    for (;;) {
      Fd c(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!c) {
        if (errno == EINTR) continue;
        break;
      }
      if (conns.size() >= kMaxConns && !evictOldest()) continue;  // closed at once
      auto conn = std::make_shared<Conn>();
      conn->id = nextID++;
      conn->fd = std::move(c);
      auto w = poller.Watch(conn->fd.Get(), strand, [weak = weak_from_this(), id = conn->id](uint32_t ev) {
        if (auto self = weak.lock()) self->onConn(id, ev);
      });
      if (!w) {
        logging::Error("could not watch a sign-in callback connection: {}", w.error());
        continue;
      }
      conn->watch = std::move(*w);
      conn->readLimit = clock.PostAfter(readLimit, strand, [weak = weak_from_this(), id = conn->id] {
        if (auto self = weak.lock()) self->onReadLimit(id);
      });
      conns[conn->id] = std::move(conn);
    }
    std::lock_guard l(listenMu);
    listenWatch.Rearm();
  }

  // The oldest connection whose answer the waiter does not owe goes; false
  // when there is none.
  bool evictOldest() {
    for (auto& [id, c] : conns) {
      if (c->toWaiter) continue;
      ++evicted;
      if ((evicted & (evicted - 1)) == 0)
        logging::Debug("sign-in callback: {} idle connections closed to make room", evicted);
      auto keep = c;  // drop erases the map's entry
      drop(*keep);
      return true;
    }
    return false;
  }

  void onReadLimit(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end() || it->second->requestRead) return;
    auto c = it->second;
    drop(*c);
  }

  void onConn(uint64_t id, uint32_t ev) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    auto c = it->second;
    if ((ev & PollWatch::kWritable) && !c->out.empty()) {
      flush(*c);
      return;
    }
    if (c->requestRead) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(c->fd.Get(), buf, sizeof buf);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        if (c->in.size() > kMaxRequest) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        drop(*c);  // gone before a whole request arrived
        return;
      }
      break;
    }
    const size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos || end > kMaxRequest) {
      if (c->in.size() > kMaxRequest) {
        answer(*c, 431, "");
      } else {
        c->watch.Rearm(PollWatch::kReadable);
      }
      return;
    }
    handleRequest(*c, std::string_view(c->in).substr(0, end));
  }

  void handleRequest(Conn& c, std::string_view head) {
    c.requestRead = true;
    c.readLimit.Stop();
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return answer(c, 400, "");
    if (line.substr(0, sp1) != "GET") return answer(c, 405, "");
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    auto params = ParseQuery(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    // Only a redirect of the sign-in reaches the waiter; a stray fetch (a
    // favicon) is turned away and does not end the wait.
    if (!params.contains("state") && !params.contains("code") && !params.contains("error"))
      return answer(c, 404, "");
    c.toWaiter = true;
    onRequest(CallbackRequest{c.id, std::move(params)});
  }

  void answer(Conn& c, int status, const std::string& html) {
    c.requestRead = true;
    c.out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
        status, statusText(status), html.size());
    c.out += html;
    flush(c);
  }

  void flush(Conn& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd.Get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.watch.Rearm(PollWatch::kWritable);
        return;
      }
      logging::Debug("the sign-in page could not be sent: {}", Error::FromErrno(errno, "send"));
      break;
    }
    drop(c);
  }

  // Closes the connection; the waiter learns that its answer is done.
  void drop(Conn& c) {
    const uint64_t id = c.id;
    c.watch.Cancel();
    conns.erase(id);  // closes the descriptor
    if (auto it = sent.find(id); it != sent.end()) {
      auto fn = std::move(it->second);
      sent.erase(it);
      fn();
    }
  }

  void respond(uint64_t id, const std::string& html, std::function<void()> done) {
    auto it = conns.find(id);
    if (it == conns.end()) {
      if (done) done();
      return;
    }
    if (done) sent[id] = std::move(done);
    auto c = it->second;
    answer(*c, 200, html);
  }

  Poller& poller;
  Fd listener;
  Clock& clock;
  const Duration readLimit;
  uint64_t evicted = 0;
  // The first readiness can reach onAccept before Listen has stored the
  // watch; Listen re-arms it once stored.
  std::mutex listenMu;
  PollWatch listenWatch;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t nextID = 1;
  OnRequest onRequest;
  std::map<uint64_t, std::function<void()>> sent;  // by connection: the waiter's page is out
  // Last: closed first.
  Strand strand;
};

Result<std::unique_ptr<CallbackServer>> CallbackServer::Listen(const AddrPort& at, OnRequest onRequest,
                                                              CallbackDeps d) {
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(at, ss);
  if (len == 0) return Fail(fmt::format("not an address to listen on: {}", at.String()));
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "open the sign-in callback socket"));
  const int one = 1;
  // A socket of an earlier sign-in on this port may linger in TIME_WAIT.
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd.Get(), 16) != 0)
    return Fail(Error::FromErrno(errno, fmt::format("listen for the sign-in callback on {}", at.String())));
  auto core = std::make_shared<Core>(d.poller ? *d.poller : Poller::Shared(),
                                     d.executor ? *d.executor : WorkerPool::Shared(), std::move(fd),
                                     d.clock ? *d.clock : SystemClock::Get(), d.readLimit, std::move(onRequest));
  auto w = core->poller.Watch(core->listener.Get(), core->strand, [weak = std::weak_ptr<Core>(core)](uint32_t) {
    if (auto self = weak.lock()) self->onAccept();
  });
  if (!w) return Fail(Wrap("watch the sign-in callback socket", w.error()));
  {
    std::lock_guard l(core->listenMu);
    core->listenWatch = std::move(*w);
    core->listenWatch.Rearm();
  }
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(core)));
}

CallbackServer::CallbackServer(std::shared_ptr<Core> c) : core_(std::move(c)) {}

CallbackServer::~CallbackServer() { Close(); }

void CallbackServer::Respond(uint64_t conn, std::string html, std::function<void()> sent) {
  core_->strand.Post([weak = std::weak_ptr<Core>(core_), conn, html = std::move(html), sent = std::move(sent)]() mutable {
    if (auto self = weak.lock()) self->respond(conn, html, std::move(sent));
  });
}

void CallbackServer::Close() {
  std::call_once(closed_, [this] {
    // No handler runs once the strand is closed; the watches, descriptors
    // and the waiter's callbacks can go from here.
    core_->strand.Close();
    core_->listenWatch.Cancel();
    for (auto& [id, c] : core_->conns) c->watch.Cancel();
    core_->conns.clear();
    core_->sent.clear();
    core_->onRequest = nullptr;
    (void)core_->listener.Close();
  });
}

}  // namespace vl::signin::detail
