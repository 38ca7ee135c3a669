// A plain-HTTP server on loopback that stands in for the instance metadata
// services: each request is answered by a handler with a status code, after
// an optional delay. One thread accepts; each connection gets a thread of
// its own, all joined by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::hostfacts::testing {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Answer {
  int status = 404;
  std::chrono::milliseconds delay{0};
};

class MetadataServer {
 public:
  // The members the acceptor thread reads must be ready before it starts, so the thread is created
  // last. Port 0 is bound, which lets the kernel choose a free port, and getsockname reads the
  // choice back for Base().
  explicit MetadataServer(std::function<Answer(const Request&)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { runAcceptor(); });
  }
  // The order matters: once the acceptor is joined nothing can append to conns_, so the loop sees
  // each connection thread, and the listening socket is closed only after its last user has ended.
  ~MetadataServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void runAcceptor() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a quiet listener takes to notice stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[2048];
    // Reads up to the blank line that ends the headers and doesn't wait for a body. A second of
    // silence, end of stream or an error also ends the loop, and whatever arrived is still parsed,
    // recorded and answered.
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stop_ || ::poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    Request r;
    const auto lineEnd = in.find("\r\n");
    const std::string first = in.substr(0, lineEnd);
    const auto sp1 = first.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from 4.
    // Without a space, sp1 + 1 wraps to 0, the second search fails as well, and method and target
    // stay empty.
    const auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      r.method = first.substr(0, sp1);
      r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t pos = lineEnd == std::string::npos ? in.size() : lineEnd + 2;
    while (pos < in.size()) {
      const auto e = in.find("\r\n", pos);
      // An empty line (e == pos) ends the headers; a last line without its line end is ignored.
      if (e == std::string::npos || e == pos) break;
      const std::string line = in.substr(pos, e - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = e + 2;
    }
    {
      // The request is recorded before the handler and the delay, so a client that gives up early
      // still shows in Requests(). The lock is released first: handlers may run on several threads
      // at once and may call Requests() themselves.
      std::lock_guard l(mu_);
      requests_.push_back(r);
    }
    const Answer a = handler_(r);
    // The delay is slept in 5 ms slices so that the destructor doesn't have to wait it out; a stop
    // cuts it short and the answer is still written.
    const auto until = std::chrono::steady_clock::now() + a.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, out.data(), out.size());
    ::close(c);
  }

  std::function<Answer(const Request&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, joined after it
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace vl::hostfacts::testing
