// Protocol constants and the timing knobs that tests shorten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vl::wireguard {

using namespace std::chrono_literals;

// Message types (the first four bytes read as a little-endian u32).
inline constexpr uint32_t MessageInitiationType = 1;
inline constexpr uint32_t MessageResponseType = 2;
inline constexpr uint32_t MessageCookieReplyType = 3;
inline constexpr uint32_t MessageTransportType = 4;

inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportHeaderSize = 16;
inline constexpr size_t MessageTransportOffsetCounter = 8;
inline constexpr size_t MessageTransportOffsetContent = 16;
inline constexpr size_t MessageKeepaliveSize = MessageTransportHeaderSize + 16;
inline constexpr size_t MaxMessageSize = 65535;
inline constexpr size_t MaxContentSize = MaxMessageSize - MessageTransportHeaderSize - 16;
inline constexpr size_t PaddingMultiple = 16;

inline constexpr uint64_t RekeyAfterMessages = 1ull << 60;
inline constexpr uint64_t RejectAfterMessages = UINT64_MAX - (1ull << 13) - 1;
inline constexpr std::chrono::seconds RekeyAfterTime = 120s;
inline constexpr std::chrono::seconds RejectAfterTime = 180s;
inline constexpr std::chrono::seconds RekeyAttemptTime = 90s;
inline constexpr std::chrono::seconds RekeyTimeout = 5s;
inline constexpr std::chrono::milliseconds RekeyTimeoutJitterMax = 334ms;  // exclusive
inline constexpr int MaxTimerHandshakes = 90 / 5;
inline constexpr std::chrono::seconds KeepaliveTimeout = 10s;
inline constexpr std::chrono::seconds CookieRefreshTime = 120s;
inline constexpr std::chrono::milliseconds HandshakeInitiationRate = 20ms;

inline constexpr size_t MaxStagedPackets = 128;
inline constexpr size_t MaxQueuedHandshakes = 1024;
inline constexpr size_t UnderLoadQueueSize = MaxQueuedHandshakes / 8;
inline constexpr std::chrono::seconds UnderLoadAfterTime = 1s;
inline constexpr size_t MaxPeers = 1 << 16;

// The value that must never be a receiver index: its little-endian bytes are
// the STUN magic cookie, which the shared socket uses to tell STUN from
// WireGuard at bytes 4..7.
inline constexpr uint32_t StunCookieIndex = 0x42A41221;

// The protocol's periods, collected so tests can run them shortened. The
// defaults are the protocol's values. REKEY_ATTEMPT_TIME enters as
// maxTimerHandshakes (attempts of rekeyTimeout each); the cookie secret's
// lifetime stays the constant (noise.cpp), as nothing needs it shorter.
struct Timings {
  std::chrono::nanoseconds rekeyAfterTime = RekeyAfterTime;
  std::chrono::nanoseconds rejectAfterTime = RejectAfterTime;
  std::chrono::nanoseconds rekeyTimeout = RekeyTimeout;
  std::chrono::nanoseconds rekeyTimeoutJitterMax = RekeyTimeoutJitterMax;
  std::chrono::nanoseconds keepaliveTimeout = KeepaliveTimeout;
  std::chrono::nanoseconds handshakeInitiationRate = HandshakeInitiationRate;
  int maxTimerHandshakes = MaxTimerHandshakes;
};

}  // namespace vl::wireguard
