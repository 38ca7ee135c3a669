// vl-mlkem-bench [seconds]: ML-KEM-768 key generation, encapsulation and
// decapsulation per second on one thread, beside the X25519 exchange that
// the post-quantum key is mixed into (the tunnel's own X25519, on libsodium)
// in the same run: one side of an exchange costs a key generation and a
// decapsulation against a key generation and a shared secret.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent/pqpsk/mlkem/mlkem.h"
#include "wireguard/crypto.h"

using namespace vl::pqpsk::mlkem;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double perSecond(double seconds, F&& op) {
  uint64_t count = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 16; ++i) op();
    count += 16;
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  KeyPair kp = GenerateKeyPair();
  auto enc = Encapsulate(kp.ek);
  if (!enc) return 1;
  double keygen = perSecond(seconds, [] { (void)GenerateKeyPair(); });
  double encaps = perSecond(seconds, [&] {
    if (!Encapsulate(kp.ek)) std::abort();
  });
  double decaps = perSecond(seconds, [&] {
    if (!Decapsulate(kp.dk.bytes, enc->c)) std::abort();
  });

  namespace wg = vl::wireguard;
  wg::Key priv = wg::NewPrivateKey();
  wg::Key pub = wg::PublicKeyOf(wg::NewPrivateKey());
  double xKeygen = perSecond(seconds, [] { (void)wg::PublicKeyOf(wg::NewPrivateKey()); });
  double xShared = perSecond(seconds, [&] {
    wg::Key out;
    if (!wg::SharedSecret(out, priv, pub)) std::abort();
  });

  std::printf("%-8s %12s %12s\n", "ML-KEM", "op/s", "us/op");
  std::printf("%-8s %12.0f %12.1f\n", "keygen", keygen, 1e6 / keygen);
  std::printf("%-8s %12.0f %12.1f\n", "encaps", encaps, 1e6 / encaps);
  std::printf("%-8s %12.0f %12.1f\n", "decaps", decaps, 1e6 / decaps);
  std::printf("%-8s %12s %12s\n", "X25519", "op/s", "us/op");
  std::printf("%-8s %12.0f %12.1f\n", "keygen", xKeygen, 1e6 / xKeygen);
  std::printf("%-8s %12.0f %12.1f\n", "shared", xShared, 1e6 / xShared);
  // Time for one side of an exchange: the initiator generates and
  // decapsulates, the responder encapsulates; X25519 generates and derives.
  double mlInit = 1 / keygen + 1 / decaps, mlResp = 1 / encaps;
  double xSide = 1 / xKeygen + 1 / xShared;
  std::printf("exchange side, ML-KEM/X25519 time: initiator %.2fx, responder %.2fx\n", mlInit / xSide,
              mlResp / xSide);
  return 0;
}
