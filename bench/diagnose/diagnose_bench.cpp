// vl-diagnose-bench [megabytes]: writes an agent log of that size (default
// 100 MB) with addresses, host names and URLs in its lines, then
//   1. anonymizes it line by line with the archive's anonymizer, and as the
//      peer in the same run, with sed and equivalent expressions (IPv4,
//      IPv6, known domains, URL hosts) - MB/s of each and their ratio;
//   2. builds a whole anonymized support archive with that log as
//      log/agent.log (the profile wait left out) - seconds, and the growth of
//      the peak resident size, which stays flat because entries stream.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/diagnose/diagnose.h"
#include "agent/diagnose/redact/redact.h"

using namespace vl;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void writeLog(const fs::path& p, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  size_t written = 0;
  for (unsigned i = 0; written < bytes; ++i) {
    const std::string line =
        "time=2026-12-15T14:10:32Z level=debug comp=agent/peerconn msg=\"peer host" + std::to_string(i % 50) +
        ".corp.example.org connected via 203.0.113." + std::to_string(i % 250) + ":51820 relay rels://relay" +
        std::to_string(i % 7) + ".example.net:443 local 100.64.0." + std::to_string(i % 200) + " v6 2001:db8::" +
        std::to_string(i % 90) + " took 12ms\"\n";
    out << line;
    written += line.size();
  }
}

double anonymizeOurs(const fs::path& p, size_t& outBytes) {
  diagnose::redact::Anonymizer a;
  a.AnonymizeDomain("corp.example.org");  // seeded, as the status does
  std::ifstream in(p, std::ios::binary);
  std::string line;
  const auto t0 = SteadyClock::now();
  while (std::getline(in, line)) outBytes += a.AnonymizeString(line).size() + 1;
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

double anonymizeSed(const fs::path& p) {
  const std::string cmd =
      "sed -E "
      "-e 's/\\b([0-9]{1,3}\\.){3}[0-9]{1,3}\\b/198.51.100.1/g' "
      "-e 's/\\b[0-9a-fA-F]{1,4}(:[0-9a-fA-F]{0,4}){2,7}\\b/100::1/g' "
      "-e 's/example\\.org/anon-abcde.domain/g' "
      "-e 's#rels://[^ :/]+#rels://relay.anon-fghij.domain#g' '" +
      p.string() + "' > /dev/null";
  const auto t0 = SteadyClock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (rc != 0) std::fprintf(stderr, "sed exited with %d\n", rc);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const fs::path dir = fs::temp_directory_path() / ("vl-diagnose-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "log");
  const fs::path log = dir / "log" / "client.log";
  writeLog(log, mb * 1024 * 1024);
  const double size = static_cast<double>(fs::file_size(log)) / (1024 * 1024);

  size_t outBytes = 0;
  const double ours = anonymizeOurs(log, outBytes);
  const double sed = anonymizeSed(log);
  std::printf("anonymize %.0f MB of log: ours %.1f MB/s, sed %.1f MB/s, ratio %.2f\n", size, size / ours, size / sed,
              sed / ours);

  const long rssBefore = peakRSSKiB();
  diagnose::BundleInputs in;
  in.LogFile = log.string();
  in.Anonymize = true;
  in.IncludeSystemInfo = true;
  in.ProfileWait = std::chrono::nanoseconds::zero();
  in.TempDir = dir.string();
  const auto t0 = SteadyClock::now();
  auto path = diagnose::BundleGenerator(std::move(in)).Generate();
  const double archive = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (!path) {
    std::fprintf(stderr, "archive failed: %s\n", path.error().Message().c_str());
    fs::remove_all(dir);
    return 1;
  }
  std::printf("archive with %.0f MB of log: %.2f s (goal < 10 s), %.1f MB written, peak RSS grew by %ld KiB\n", size,
              archive, static_cast<double>(fs::file_size(*path)) / (1024 * 1024), peakRSSKiB() - rssBefore);
  fs::remove_all(dir);
  return 0;
}
