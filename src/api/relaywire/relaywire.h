// The relay protocol's frames, device ids and heartbeat watchdog.
//
//   frame = version (1) | type (MsgType) | body
//
//   transport  01 03 | peer id (36) | payload (any length)
//   close      01 04
//   heartbeat  01 05
//   login      01 06 | 21 12 A4 42 | own id (36) | binary access token (<= 170)
//   login reply 01 07 | relay instance address (text, >= 1 byte)
//   watch / unwatch / online / offline  01 08..0B | ids (36 bytes each)
//
// There is no length field: the datagram or WebSocket message that carries a
// frame delimits it. Every function here is free of shared state; parsing
// works in place on the caller's buffer. Receiver is the only stateful piece
// and says in its comment how it may be shared.
#pragma once

#include <array>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/logging/logging.h"

namespace vl::relaywire {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 2;
inline constexpr size_t kDeviceIDSize = 36;
// Version, type and the peer id in front of a transport payload.
inline constexpr size_t kTransportHeaderSize = kHeaderSize + kDeviceIDSize;
inline constexpr size_t kMaxLoginFrameSize = 212;
inline constexpr size_t kLoginHeaderSize = kHeaderSize + 4 + kDeviceIDSize;
inline constexpr size_t kMaxTokenSize = kMaxLoginFrameSize - kLoginHeaderSize;
inline constexpr size_t kMaxIDsPerFrame = 244;
inline constexpr size_t kMaxPresenceFrameSize = kHeaderSize + kMaxIDsPerFrame * kDeviceIDSize;
// The STUN magic cookie, in network byte order, right after the login header.
inline constexpr std::array<uint8_t, 4> kAuthMagic = {0x21, 0x12, 0xA4, 0x42};

enum class MsgType : uint8_t {
  Transport = 3,
  Close = 4,
  Heartbeat = 5,
  Login = 6,
  LoginReply = 7,
  PresenceWatch = 8,
  PresenceUnwatch = 9,
  PresenceOnline = 10,
  PresenceOffline = 11,
};

// "transport", "close", ..., "presence offline"; "unknown" for other values.
std::string_view String(MsgType t);

inline constexpr std::array<uint8_t, 2> kCloseFrame = {kVersion, uint8_t(MsgType::Close)};
inline constexpr std::array<uint8_t, 2> kHeartbeatFrame = {kVersion, uint8_t(MsgType::Heartbeat)};

// A relay's name for one device: "sha-" and the SHA-256 digest of the
// device's public key in its Base64 text. Compared and hashed as 36 bytes.
struct DeviceID {
  std::array<uint8_t, kDeviceIDSize> bytes{};

  // "sha-" followed by the standard Base64 of the digest: 48 characters.
  std::string String() const;
  // The id held in the first 36 bytes of `b` (which must hold that many).
  static DeviceID FromBytes(std::span<const uint8_t> b);

  friend bool operator==(const DeviceID&, const DeviceID&) = default;
  friend auto operator<=>(const DeviceID&, const DeviceID&) = default;
};

// The id of a device whose WireGuard public key is `publicKeyBase64` (the
// key's 44-character Base64 text is hashed, not the raw key).
DeviceID HashID(std::string_view publicKeyBase64);

// Errors callers may test with Is().
inline const Error ErrWrongLength = Error::Sentinel("relay frame has the wrong length");
inline const Error ErrVersionNotSupported = Error::Sentinel("relay protocol version not supported");
inline const Error ErrAuthTooLarge = Error::Sentinel("auth payload does not fit in a login frame");
inline const Error ErrEmptyDeviceList = Error::Sentinel("device list is empty");

// The frame's version (1), or ErrWrongLength / "<v>: relay protocol version
// not supported".
Result<uint8_t> ValidateVersion(std::span<const uint8_t> frame);

// The frame's type when it is one of `allowed`; else "frame type <n> is not
// allowed here" (or ErrWrongLength for a frame under two bytes).
Result<MsgType> FrameType(std::span<const uint8_t> frame, std::initializer_list<MsgType> allowed);

// The login frame for `token` (the binary access token) and `self`; fails
// with ErrAuthTooLarge past 212 bytes.
Result<std::vector<uint8_t>> MarshalAuthMsg(std::span<const uint8_t> token, const DeviceID& self);

// Presence watch or unwatch frames for `ids`, in order, at most 244 ids per
// frame; ErrEmptyDeviceList for no ids.
Result<std::vector<std::vector<uint8_t>>> DeviceListFrames(MsgType type, std::span<const DeviceID> ids);

// The ids a presence frame carries, in frame order (none for a bare header).
// The type byte is not looked at.
Result<std::vector<DeviceID>> ReadDeviceList(std::span<const uint8_t> frame);

// Writes the two header bytes and `peer` in front of a transport payload;
// `out` must hold at least kTransportHeaderSize bytes.
void PutTransportHeader(std::span<uint8_t> out, const DeviceID& peer);

// The missed-period limit from VELTRANA_RELAY_HC_ATTEMPT_THRESHOLD: 1 when
// unset, empty or not a whole number (the last logged as an error); values
// of 0 or less act like 1.
int64_t MissLimitFromEnv();

struct ReceiverTimings {
  // The relay's heartbeat interval (25 s) plus a grace of 10 s.
  Duration period = std::chrono::seconds(35);
};

// The heartbeat watchdog of one relay login. A tick every period: a tick
// that saw no heartbeat since the one before counts as a missed period; when
// `missLimit` periods in a row were missed, `onTimeout` runs once and the
// watchdog ends. A heartbeat resets the count.
//
// Shared between threads: Heartbeat and Stop may be called from any thread.
// `onTimeout` runs on the clock's timer thread, under the watchdog's lock: it
// must not block and must not call Stop. Once Stop returns, `onTimeout` does
// not run any more. Never restarted: each login makes a new one.
class Receiver {
 public:
  Receiver(logging::Entry log, Clock& clock, std::function<void()> onTimeout, ReceiverTimings timings = {},
           int64_t missLimit = MissLimitFromEnv());
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Reports one heartbeat from the relay. Never blocks.
  void Heartbeat();
  // Ends the watchdog; no tick and no onTimeout after it returns.
  void Stop();

 private:
  void tick();

  const logging::Entry log_;
  Clock& clock_;
  const std::function<void()> onTimeout_;
  const ReceiverTimings timings_;
  const int64_t missLimit_;

  std::mutex mu_;
  bool stopped_ = false;
  bool alive_ = false;  // a heartbeat arrived since the last tick
  int64_t missed_ = 0;
  Timer timer_;
};

}  // namespace vl::relaywire

template <>
struct fmt::formatter<vl::relaywire::MsgType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(vl::relaywire::MsgType t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(vl::relaywire::String(t), ctx);
  }
};

template <>
struct fmt::formatter<vl::relaywire::DeviceID> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vl::relaywire::DeviceID& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};

template <>
struct std::hash<vl::relaywire::DeviceID> {
  size_t operator()(const vl::relaywire::DeviceID& id) const noexcept {
    // The digest bytes are uniformly spread already.
    size_t h;
    static_assert(sizeof h <= vl::relaywire::kDeviceIDSize - 4);
    std::memcpy(&h, id.bytes.data() + 4, sizeof h);
    return h;
  }
};
