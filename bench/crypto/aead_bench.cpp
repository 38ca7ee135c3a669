// vl-aead-bench [seconds]: seals and opens transport-sized packets in place
// with each ChaCha20-Poly1305 implementation on one thread and prints the
// rates, so the faster one can be made the default: libsodium, OpenSSL keyed
// per call (AeadSealWith) and OpenSSL keyed once (AeadKey, as the data path
// uses it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wireguard/crypto.h"

using namespace vl::wireguard;
using Clock = std::chrono::steady_clock;

namespace {

enum class Way { Sodium, OpenSSL, OpenSSLKeyed };

double rateGbit(Way way, size_t size, bool open, double seconds) {
  Key key = NewPrivateKey();
  AeadKey keyed;
  keyed.Set(key);
  const AeadBackend b = way == Way::Sodium ? AeadBackend::Sodium : AeadBackend::OpenSSL;
  std::vector<uint8_t> buf(size + AeadTagSize, 0x5a);
  std::vector<uint8_t> sealed = buf;
  AeadSealWith(b, sealed.data(), key, 1, Bytes(sealed.data(), size), {});
  uint64_t bytes = 0;
  uint64_t counter = 1;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 256; ++i) {
      if (open) {
        buf = sealed;
        bool ok = way == Way::OpenSSLKeyed ? keyed.Open(buf.data(), 1, buf, {})
                                           : AeadOpenWith(b, buf.data(), key, 1, buf, {});
        if (!ok) std::abort();
      } else if (way == Way::OpenSSLKeyed) {
        keyed.Seal(buf.data(), ++counter, Bytes(buf.data(), size), {});
      } else {
        AeadSealWith(b, buf.data(), key, ++counter, Bytes(buf.data(), size), {});
      }
      bytes += size;
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) * 8 / elapsed / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  if (seconds <= 0) seconds = 0.5;
  const struct {
    Way way;
    const char* name;
  } backends[] = {{Way::Sodium, "libsodium"}, {Way::OpenSSL, "openssl"}, {Way::OpenSSLKeyed, "openssl-keyed"}};
  std::printf("%-14s %6s %12s %12s\n", "backend", "bytes", "seal Gbit/s", "open Gbit/s");
  for (size_t size : {64, 512, 1420, 8192}) {
    for (const auto& be : backends) {
      std::printf("%-14s %6zu %12.2f %12.2f\n", be.name, size, rateGbit(be.way, size, false, seconds),
                  rateGbit(be.way, size, true, seconds));
    }
  }
  std::printf("default: %s\n", kDefaultAeadBackend == AeadBackend::OpenSSL ? "openssl" : "libsodium");
  return 0;
}
