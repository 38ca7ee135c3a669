// Post-quantum preshared keys under forged hellos: two real managers on
// loopback (tunnel addresses 127.0.0.1 and 127.0.0.2) renew their key every
// second (or the period given) while a sender floods the responder with InitHellos that claim to be
// the initiator (whose peer id anyone learns), at a fixed rate. Every 10 ms
// the keys each side last wrote for the other are compared; the share of
// samples where they differ is reported (a split lasts until the next
// renewal, so with the default 2-minute period each one counts 120 times as
// long), with the process's CPU time per
// second (both managers and the sender), side by side for each source:
//   none          no flood;
//   malformed     the same rate of datagrams too short to parse (for scale);
//   stranger      forged hellos from 127.0.0.3, no peer's address;
//   other peer    forged hellos from 127.0.0.4, a peer the responder knows;
//   initiator IP  forged hellos from the initiator's own address (another
//                 port): what a sender that gets past the address check
//                 could still do (the keys stay equal; renewals wait for the
//                 rate, seen in the count of keys the initiator wrote).
//
//   vl-pqpsk-bench [seconds per source, 5] [forged hellos per second, 200] [renewal period in seconds, 1]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/pqpsk/pqpsk.h"
#include "platform/cryptobox/cryptobox.h"
#include "platform/logging/logging.h"

namespace {

using namespace vl;
using namespace vl::pqpsk;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The last key written for each peer.
class LastKeys final : public KeyWriter {
 public:
  Result<void> SetPresharedKey(const std::string& peer, const Key& key, bool) override {
    std::lock_guard l(mu_);
    last_[peer] = key;
    ++writes_;
    return {};
  }
  Key Of(const std::string& peer) {
    std::lock_guard l(mu_);
    auto it = last_.find(peer);
    return it == last_.end() ? Key{} : it->second;
  }
  uint64_t Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Key> last_;
  uint64_t writes_ = 0;
};

struct Node {
  std::shared_ptr<LastKeys> keys = std::make_shared<LastKeys>();
  std::unique_ptr<Manager> m;
  std::string ip;
  std::string wgKey = cryptobox::KeyToBase64(cryptobox::PublicKey(cryptobox::NewPrivateKey()));
  Node(std::string tunnelIP, Manager::Deps deps) : ip(std::move(tunnelIP)) {
    auto made = Manager::New(std::nullopt, "lo", *IPAddr::Parse(ip), keys, std::move(deps));
    if (!made) std::abort();
    m = std::move(*made);
    if (!m->Run()) std::abort();
  }
  std::string addr() const { return ":" + std::to_string(m->Port()); }
};

int udpFrom(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) std::abort();
  return fd;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double differ = 0;  // share of samples, %
  double cpu = 0;     // CPU seconds per second, %
  uint64_t writes = 0;
  uint64_t sent = 0;
};

enum class Source { None, Malformed, Stranger, OtherPeer, InitiatorIP };

Figures run(Source source, double seconds, int rate, double renew) {
  Manager::Deps deps;
  deps.timings.renew = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(renew));
  Node x("127.0.0.1", deps), y("127.0.0.2", deps), other("127.0.0.4", deps);
  auto kx = x.m->GetPubKey(), ky = y.m->GetPubKey();
  Node* init = kx > ky ? &x : &y;
  Node* resp = kx > ky ? &y : &x;
  resp->m->OnConnected(other.wgKey, other.m->GetPubKey(), other.ip, other.addr());
  resp->m->OnConnected(init->wgKey, init->m->GetPubKey(), init->ip, init->addr());
  init->m->OnConnected(resp->wgKey, resp->m->GetPubKey(), resp->ip, resp->addr());

  // Forged hellos: an exchange of its own towards the responder, with the
  // initiator's peer id written over its own.
  auto ik = init->m->GetPubKey(), rk = resp->m->GetPubKey();
  const PeerID victim = PeerIDOf(ik), respID = PeerIDOf(rk);
  const AddrPort respAt(*IPAddr::Parse(resp->ip), resp->m->Port());
  Exchange forger(GenerateStaticKeyPair(), Timings{});
  (void)forger.AddPeer(rk, std::nullopt, respAt.Addr(), respAt, MonoTime{});
  (void)forger.TakeDatagrams();
  std::vector<std::vector<uint8_t>> forged;
  for (int i = 0; i < 64; ++i) {
    forger.Initiate(respID, MonoTime{});
    auto bytes = forger.TakeDatagrams().back().bytes;
    std::copy(victim.begin(), victim.end(), bytes.begin() + 8);
    forged.push_back(std::move(bytes));
  }
  const std::vector<uint8_t> malformed = {1, 0, 0, 0, 7};

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread flood;
  if (source != Source::None) {
    flood = std::thread([&] {
      const char* from = source == Source::OtherPeer ? "127.0.0.4" : source == Source::InitiatorIP ? init->ip.c_str()
                                                                                                      : "127.0.0.3";
      int fd = udpFrom(from);
      sockaddr_storage ss{};
      socklen_t len = ToSockaddr(respAt, ss, AF_INET);
      const auto every = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / rate));
      auto next = Steady::now();
      for (size_t i = 0; !stop; ++i) {
        const auto& b = source == Source::Malformed ? malformed : forged[i % forged.size()];
        (void)::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
        ++sent;
        next += every;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }

  const double cpu0 = cpuSeconds();
  const auto start = Steady::now();
  const auto end = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  uint64_t samples = 0, differ = 0;
  for (auto t = start; t < end; t += 10ms) {
    std::this_thread::sleep_until(t);
    ++samples;
    differ += init->keys->Of(resp->wgKey) != resp->keys->Of(init->wgKey);
  }
  const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  Figures f;
  f.cpu = 100 * (cpuSeconds() - cpu0) / elapsed;
  stop = true;
  if (flood.joinable()) flood.join();
  f.differ = samples ? 100.0 * double(differ) / double(samples) : 0;
  f.writes = init->keys->Writes();
  f.sent = sent;
  x.m->Close();
  y.m->Close();
  other.m->Close();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int rate = argc > 2 ? std::atoi(argv[2]) : 200;
  if (seconds <= 0) seconds = 5.0;
  double renew = argc > 3 ? std::atof(argv[3]) : 1.0;
  if (rate <= 0) rate = 200;
  if (renew <= 0) renew = 1.0;
  logging::SetLevel(logging::Level::Error);
  fmt::print("{} s per source, {} datagrams a second, key renewed every {} s, sampled every 10 ms\n", seconds, rate,
             renew);
  fmt::print("{:<14} {:>12} {:>10} {:>14} {:>10}\n", "source", "keys differ", "CPU", "initiator keys", "sent");
  const std::pair<Source, const char*> sources[] = {{Source::None, "none"},
                                                    {Source::Malformed, "malformed"},
                                                    {Source::Stranger, "stranger"},
                                                    {Source::OtherPeer, "other peer"},
                                                    {Source::InitiatorIP, "initiator IP"}};
  for (const auto& [source, name] : sources) {
    Figures f = run(source, seconds, rate, renew);
    fmt::print("{:<14} {:>11.1f}% {:>9.1f}% {:>14} {:>10}\n", name, f.differ, f.cpu, f.writes, f.sent);
  }
  return 0;
}
