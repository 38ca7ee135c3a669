// Stack connections for threads other than the loop: a directnet::NetConn
// whose reads and writes wait (under a Context) for a bridge that lives on
// the loop. Each direction holds a bounded buffer; a full receive buffer
// stops reading from the stack, so the window closes instead of memory
// growing.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "agent/netstack/internal.h"
#include "platform/directnet/directnet.h"

namespace vl::netstack {
namespace {

constexpr size_t kBufferBytes = 256 * 1024;

// Shared between the waiting threads and the loop; guarded by mu (a leaf).
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> rx;
  std::deque<uint8_t> tx;
  bool eof = false;
  bool closed = false;         // Close was called
  std::optional<Error> err;    // the connection failed
  bool readPaused = false;     // the loop stopped reading: rx was full
  bool flushPosted = false;    // a flush is on its way to the loop
};

// The loop side: owns the stack connection.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(std::unique_ptr<TcpConn> conn, std::shared_ptr<Shared> sh) : conn_(std::move(conn)), sh_(std::move(sh)) {}

  void Start() {
    std::weak_ptr<Bridge> weak = weak_from_this();
    conn_->SetHandlers({
        .readable = [weak] { if (auto b = weak.lock()) b->pull(); },
        .writable = [weak] { if (auto b = weak.lock()) b->push(); },
        .failed =
            [weak](const Error& e) {
              if (auto b = weak.lock()) b->failed(e);
            },
    });
    pull();
  }

  // Stack -> rx while there is room.
  void pull() {
    if (!conn_) return;
    uint8_t buf[16384];
    std::lock_guard l(sh_->mu);
    for (;;) {
      if (sh_->rx.size() >= kBufferBytes) {
        sh_->readPaused = true;
        break;
      }
      size_t n = conn_->Read(std::span(buf, std::min(sizeof buf, kBufferBytes - sh_->rx.size())));
      if (n == 0) {
        if (conn_->Eof()) sh_->eof = true;
        break;
      }
      sh_->rx.insert(sh_->rx.end(), buf, buf + n);
    }
    sh_->cv.notify_all();
  }

  // tx -> stack while it takes bytes; then a close when asked for.
  void push() {
    if (!conn_) return;
    bool close = false;
    {
      std::lock_guard l(sh_->mu);
      sh_->flushPosted = false;
      uint8_t buf[16384];
      while (!sh_->tx.empty()) {
        size_t n = std::min({sizeof buf, sh_->tx.size(), conn_->WriteRoom()});
        if (n == 0) break;
        std::copy_n(sh_->tx.begin(), n, buf);
        size_t w = conn_->Write(std::span(buf, n));
        sh_->tx.erase(sh_->tx.begin(), sh_->tx.begin() + static_cast<ptrdiff_t>(w));
        if (w < n) break;
      }
      close = sh_->closed && sh_->tx.empty();
      sh_->cv.notify_all();
    }
    if (close) finish();
  }

  void resume() {
    {
      std::lock_guard l(sh_->mu);
      sh_->readPaused = false;
    }
    pull();
  }

  void failed(const Error& e) {
    conn_.reset();
    {
      std::lock_guard l(sh_->mu);
      sh_->err = e;
      sh_->cv.notify_all();
    }
    self_.reset();
  }

  // Closes gracefully once written out; the bridge is then done.
  void finish() {
    if (!conn_) return;
    conn_->Close();
    conn_.reset();
    self_.reset();
  }

  // Keeps the bridge alive on the loop until the connection is finished.
  std::shared_ptr<Bridge> self_;

 private:
  std::unique_ptr<TcpConn> conn_;
  std::shared_ptr<Shared> sh_;
};

class StackNetConn final : public directnet::NetConn {
 public:
  StackNetConn(std::shared_ptr<Shared> sh, std::weak_ptr<Bridge> bridge, AddrPort local, AddrPort remote)
      : sh_(std::move(sh)), bridge_(std::move(bridge)), local_(local), remote_(remote) {}
  ~StackNetConn() override { (void)Close(); }

  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override {
    std::unique_lock l(sh_->mu);
    auto reg = ctx.OnDone([sh = sh_] {
      std::lock_guard g(sh->mu);
      sh->cv.notify_all();
    });
    sh_->cv.wait(l, [&] { return !sh_->rx.empty() || sh_->eof || sh_->err || sh_->closed || ctx.Done(); });
    if (sh_->closed) return Fail(directnet::ErrNetClosed);
    if (!sh_->rx.empty()) {
      size_t n = std::min(buf.size(), sh_->rx.size());
      std::copy_n(sh_->rx.begin(), n, buf.begin());
      sh_->rx.erase(sh_->rx.begin(), sh_->rx.begin() + static_cast<ptrdiff_t>(n));
      if (sh_->readPaused && sh_->rx.size() < kBufferBytes / 2) {
        sh_->readPaused = false;
        post([](Bridge& b) { b.resume(); });
      }
      return n;
    }
    if (sh_->eof) return size_t{0};
    if (sh_->err) return Fail(*sh_->err);
    return Fail(*ctx.Err());
  }

  Result<size_t> Write(const Context& ctx, std::span<const uint8_t> data) override {
    size_t done = 0;
    std::unique_lock l(sh_->mu);
    auto reg = ctx.OnDone([sh = sh_] {
      std::lock_guard g(sh->mu);
      sh->cv.notify_all();
    });
    while (done < data.size()) {
      sh_->cv.wait(l, [&] { return sh_->tx.size() < kBufferBytes || sh_->err || sh_->closed || ctx.Done(); });
      if (sh_->closed) return Fail(directnet::ErrNetClosed);
      if (sh_->err) return Fail(*sh_->err);
      if (ctx.Done()) return Fail(*ctx.Err());
      size_t n = std::min(data.size() - done, kBufferBytes - sh_->tx.size());
      sh_->tx.insert(sh_->tx.end(), data.begin() + static_cast<ptrdiff_t>(done),
                     data.begin() + static_cast<ptrdiff_t>(done + n));
      done += n;
      if (!sh_->flushPosted) {
        sh_->flushPosted = true;
        post([](Bridge& b) { b.push(); });
      }
    }
    return done;
  }

  Result<void> Close() override {
    {
      std::lock_guard l(sh_->mu);
      if (sh_->closed) return {};
      sh_->closed = true;
      sh_->cv.notify_all();
    }
    // What was written still goes out before the end of stream.
    post([](Bridge& b) { b.push(); });
    return {};
  }

  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }
  int NativeHandle() const override { return -1; }

 private:
  template <typename F>
  void post(F fn) {
    detail::LoopInternal::Get().Post([weak = bridge_, fn] {
      if (auto b = weak.lock()) fn(*b);
    });
  }

  std::shared_ptr<Shared> sh_;
  std::weak_ptr<Bridge> bridge_;
  AddrPort local_, remote_;
};

}  // namespace

Result<std::unique_ptr<directnet::NetConn>> NSDialer::DialContext(const Context& ctx, std::string_view network,
                                                                   std::string_view address) {
  auto& loop = detail::LoopInternal::Get();
  if (loop.InLoop()) return Fail("a blocking dial cannot run on the stack's loop");
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::unique_ptr<TcpConn>>> result;
    bool abandoned = false;
  };
  auto w = std::make_shared<Wait>();
  std::string net(network), addr(address);
  // The dial runs on the loop after this call may have returned: it holds
  // the stack, which outlives its dials, not this dialer.
  loop.Post([stack = &net_, w, net, addr] {
    NSDialer(*stack).Dial(net, addr, [w](Result<std::unique_ptr<TcpConn>> r) {
      std::lock_guard l(w->mu);
      if (w->abandoned) return;  // the caller gave up: the connection is dropped here
      w->result = std::move(r);
      w->cv.notify_all();
    });
  });
  std::unique_lock l(w->mu);
  auto reg = ctx.OnDone([w] {
    std::lock_guard g(w->mu);
    w->cv.notify_all();
  });
  w->cv.wait(l, [&] { return w->result.has_value() || ctx.Done(); });
  if (!w->result) {
    w->abandoned = true;
    return Fail(*ctx.Err());
  }
  if (!*w->result) return Fail(w->result->error());
  std::unique_ptr<TcpConn> conn = std::move(**w->result);
  l.unlock();

  auto sh = std::make_shared<Shared>();
  AddrPort local = conn->LocalAddr(), remote = conn->RemoteAddr();
  std::weak_ptr<Bridge> weak;
  loop.RunSync([&] {
    auto b = std::make_shared<Bridge>(std::move(conn), sh);
    b->self_ = b;
    weak = b;
    b->Start();
  });
  return std::unique_ptr<directnet::NetConn>(std::make_unique<StackNetConn>(sh, weak, local, remote));
}

}  // namespace vl::netstack
