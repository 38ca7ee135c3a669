/*
 * Builds and parses relay frames, derives device ids and runs the heartbeat watchdog. The frame
 * functions copy ids and tokens to fixed offsets behind a two-byte header; those that return a
 * Result check sizes before they touch the bytes, while the others leave that to the caller. The
 * watchdog is a chain of one-shot timers: a tick arms the next, a heartbeat only changes state
 * under the shared lock, and Stop or a timeout breaks the chain.
 */
#include "api/relaywire/relaywire.h"

#include <charconv>
#include <cstdlib>

#include <openssl/evp.h>
#include <sodium.h>

#include "platform/core/text.h"

namespace vl::relaywire {

std::string_view String(MsgType t) {
  switch (t) {
    case MsgType::Transport: return "transport";
    case MsgType::Close: return "close";
    case MsgType::Heartbeat: return "heartbeat";
    case MsgType::Login: return "login";
    case MsgType::LoginReply: return "login reply";
    case MsgType::PresenceWatch: return "presence watch";
    case MsgType::PresenceUnwatch: return "presence unwatch";
    case MsgType::PresenceOnline: return "presence online";
    case MsgType::PresenceOffline: return "presence offline";
  }
  return "unknown";
}

std::string DeviceID::String() const {
  // The 32 digest bytes become 44 characters and a terminating NUL, so the buffer has 45 bytes and
  // can be appended as a C string.
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, bytes.data() + 4, 32, sodium_base64_VARIANT_ORIGINAL);
  std::string out(reinterpret_cast<const char*>(bytes.data()), 4);
  out += b64;
  return out;
}

DeviceID DeviceID::FromBytes(std::span<const uint8_t> b) {
  DeviceID id;
  std::memcpy(id.bytes.data(), b.data(), kDeviceIDSize);
  return id;
}

DeviceID HashID(std::string_view publicKeyBase64) {
  DeviceID id;
  std::memcpy(id.bytes.data(), "sha-", 4);
  unsigned int len = 0;
  // SHA-256 yields exactly 32 bytes, which fill the id behind its 4-byte prefix.
  EVP_Digest(publicKeyBase64.data(), publicKeyBase64.size(), id.bytes.data() + 4, &len, EVP_sha256(), nullptr);
  return id;
}

Result<uint8_t> ValidateVersion(std::span<const uint8_t> frame) {
  if (frame.size() < kHeaderSize) return Fail(ErrWrongLength);
  if (frame[0] != kVersion) {
    // Wrapping keeps the sentinel testable with Is() while the text names the version received,
    // such as "2: ...".
    return Fail(Error::Wrapping(fmt::format("{}: {}", frame[0], ErrVersionNotSupported), ErrVersionNotSupported));
  }
  return kVersion;
}

Result<MsgType> FrameType(std::span<const uint8_t> frame, std::initializer_list<MsgType> allowed) {
  if (frame.size() < kHeaderSize) return Fail(ErrWrongLength);
  for (MsgType t : allowed) {
    if (frame[1] == uint8_t(t)) return t;
  }
  return Fail(fmt::format("frame type {} is not allowed here", frame[1]));
}

Result<std::vector<uint8_t>> MarshalAuthMsg(std::span<const uint8_t> token, const DeviceID& self) {
  // A 170-byte token gives 42 + 170 = 212 and still fits; 171 bytes are refused before anything is
  // allocated.
  const size_t n = kLoginHeaderSize + token.size();
  if (n > kMaxLoginFrameSize) return Fail(ErrAuthTooLarge);
  std::vector<uint8_t> f(n);
  f[0] = kVersion;
  f[1] = uint8_t(MsgType::Login);
  std::memcpy(f.data() + 2, kAuthMagic.data(), kAuthMagic.size());
  std::memcpy(f.data() + 6, self.bytes.data(), kDeviceIDSize);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!token.empty()) std::memcpy(f.data() + kLoginHeaderSize, token.data(), token.size());
  return f;
}

Result<std::vector<std::vector<uint8_t>>> DeviceListFrames(MsgType type, std::span<const DeviceID> ids) {
  if (ids.empty()) return Fail(ErrEmptyDeviceList);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at < ids.size(); at += kMaxIDsPerFrame) {
    // For 245 ids the first frame takes 244 and the second min(244, 1) = 1, so their sizes are
    // 8786 and 38 bytes.
    const size_t count = std::min(kMaxIDsPerFrame, ids.size() - at);
    std::vector<uint8_t> f(kHeaderSize + count * kDeviceIDSize);
    f[0] = kVersion;
    f[1] = uint8_t(type);
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(f.data() + kHeaderSize + i * kDeviceIDSize, ids[at + i].bytes.data(), kDeviceIDSize);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

Result<std::vector<DeviceID>> ReadDeviceList(std::span<const uint8_t> frame) {
  if (frame.size() < kHeaderSize) return Fail("presence frame shorter than its header");
  const size_t body = frame.size() - kHeaderSize;
  // Whole ids only: a 39-byte frame has a body of 37, one byte too many. This check also keeps
  // each subspan below within the frame.
  if (body % kDeviceIDSize != 0) {
    return Fail(fmt::format("presence frame body of {} bytes is not a whole number of device ids", body));
  }
  std::vector<DeviceID> ids;
  ids.reserve(body / kDeviceIDSize);
  for (size_t at = kHeaderSize; at < frame.size(); at += kDeviceIDSize) {
    ids.push_back(DeviceID::FromBytes(frame.subspan(at, kDeviceIDSize)));
  }
  return ids;
}

void PutTransportHeader(std::span<uint8_t> out, const DeviceID& peer) {
  out[0] = kVersion;
  out[1] = uint8_t(MsgType::Transport);
  std::memcpy(out.data() + kHeaderSize, peer.bytes.data(), kDeviceIDSize);
}

int64_t MissLimitFromEnv() {
  const char* v = std::getenv("VELTRANA_RELAY_HC_ATTEMPT_THRESHOLD");
  if (v == nullptr || *v == '\0') return 1;
  std::string_view s(v);
  std::string_view digits = s;
  // from_chars does not accept a leading '+', so one is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars takes a '-' itself; a '+' followed by another sign is not a number.
  const bool signTwice = digits.size() < s.size() && !digits.empty() && digits.front() == '-';
  // The `end` comparison refuses trailing text as in "3x", and `ec` reports values too large for
  // int64_t. "+-3" would parse as -3 once its plus is gone, hence signTwice.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || signTwice) {
    logging::Error("env var {} must be an integer, using the default attempt threshold", Quote(s));
    return 1;
  }
  return n;
}

Receiver::Receiver(logging::Entry log, Clock& clock, std::function<void()> onTimeout, ReceiverTimings timings,
                   int64_t missLimit)
    : log_(std::move(log)), clock_(clock), onTimeout_(std::move(onTimeout)), timings_(timings), missLimit_(missLimit) {
  // Holding the lock while arming makes a tick that is due at once wait until timer_ has been
  // assigned.
  std::lock_guard l(mu_);
  timer_ = clock_.AfterFunc(timings_.period, [this] { tick(); });
}

Receiver::~Receiver() { Stop(); }

void Receiver::Heartbeat() {
  std::lock_guard l(mu_);
  if (stopped_) return;
  // The running timer is not moved, so a timeout comes at a tick, not a fixed time after the last
  // heartbeat.
  alive_ = true;
  missed_ = 0;
}

void Receiver::Stop() {
  Timer t;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    // The timer is taken out under the lock but stopped outside it: tick needs mu_, so waiting for
    // it with the lock held would deadlock.
    t = std::move(timer_);
  }
  // Waits for a tick that is running right now; it finds the watchdog stopped.
  t.Stop();
}

void Receiver::tick() {
  std::lock_guard l(mu_);
  if (stopped_) return;
  // The flag starts out false, so a silent first period counts as missed. With a limit of 3 and no
  // heartbeat, ticks one and two warn and the third reaches 3 >= 3. Limits of 0 or less are met by
  // the first miss.
  if (alive_) {
    alive_ = false;
  } else if (++missed_ >= missLimit_) {
    // Set before the callback, and with no new timer armed, so the timeout cannot run twice and
    // later heartbeats are ignored.
    stopped_ = true;
    onTimeout_();
    return;
  } else {
    log_.Warn("relay heartbeat missed, attempt {}", missed_);
  }
  // The next tick comes a period after this one was due.
  timer_ = clock_.AfterFunc(timings_.period, [this] { tick(); });
}

}  // namespace vl::relaywire
