/*
 * Builds and parses WebSocket frames over plain byte buffers, with no I/O of its own. On the way
 * out, a payload becomes one unfragmented frame written into the caller's buffer. On the way in,
 * the caller reads into Space, reports the count with Commit, then calls Next until it has no
 * whole frame left. Frames are unmasked in place, so an event's data points into the reader's
 * memory and must be used before the next call to Space or Next.
 */
#include "agent/relaylink/transport/ws_frame.h"

#include <algorithm>
#include <cstring>

#include "platform/core/byteorder.h"

namespace vl::relaylink::transport::detail {
namespace {

// What a read asks for at least: a TLS record's worth.
constexpr size_t kMinRoom = 16 * 1024;
// The room for reads beyond the largest frame.
constexpr size_t kReadRoom = 64 * 1024;

}  // namespace

// XOR is its own inverse, so the same call masks and unmasks.
void MaskWS(std::span<uint8_t> data, const uint8_t* mask) {
  uint32_t k4;
  std::memcpy(&k4, mask, 4);
  // The key doubled to 8 bytes. Key and data are loaded with the same byte order, so the result is
  // the same on any machine.
  const uint64_t k8 = (uint64_t{k4} << 32) | k4;
  uint8_t* d = data.data();
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, d + i, 8);
    v ^= k8;
    std::memcpy(d + i, &v, 8);
  }
  // i is a multiple of 8 here, so i & 3 continues the key in phase: of 13 bytes, the last five
  // take mask[0], 1, 2, 3, 0.
  for (; i < n; ++i) d[i] ^= mask[i & 3];
}

// Returns the bytes written; dst must have room for header and payload. For a client, 300 bytes
// give a length byte of 0xFE, then 01 2C, the mask at 4 and the payload at 8: 308 in all. A
// server's mask is not read.
size_t EncodeWSFrame(uint8_t* dst, uint8_t opcode, std::span<const uint8_t> payload, WSRole role,
                     const uint8_t* mask) {
  const size_t n = payload.size();
  const uint8_t maskBit = role == WSRole::Client ? 0x80 : 0;
  dst[0] = static_cast<uint8_t>(0x80 | opcode);
  size_t at = 2;
  if (n < 126) {
    dst[1] = static_cast<uint8_t>(maskBit | n);
  } else if (n <= 0xffff) {
    dst[1] = maskBit | 126;
    StoreBE16(dst + 2, static_cast<uint16_t>(n));
    at = 4;
  } else {
    dst[1] = maskBit | 127;
    StoreBE32(dst + 2, static_cast<uint32_t>(uint64_t{n} >> 32));
    StoreBE32(dst + 6, static_cast<uint32_t>(n));
    at = 10;
  }
  if (role == WSRole::Client) {
    std::memcpy(dst + at, mask, 4);
    at += 4;
  }
  if (n > 0) std::memcpy(dst + at, payload.data(), n);
  if (role == WSRole::Client) MaskWS({dst + at, n}, mask);
  return at + n;
}

WSFrameReader::WSFrameReader(WSRole role, size_t maxMessage)
    : role_(role),
      maxMessage_(maxMessage),
      cap_(maxMessage + kWSMaxHeader + kReadRoom),
      buf_(new uint8_t[cap_]) {}

// Moves the unread bytes to the front only when the tail is too short for the rest of the current
// frame or for kMinRoom, so most of the copying is avoided. The move invalidates spans handed out
// earlier.
std::span<uint8_t> WSFrameReader::Space() {
  if (start_ == end_) start_ = end_ = 0;
  const size_t have = end_ - start_;
  const size_t need = want_ > have ? want_ - have : 0;
  if (start_ > 0 && cap_ - end_ < std::max(need, kMinRoom)) {
    std::memmove(buf_.get(), buf_.get() + start_, have);
    start_ = 0;
    end_ = have;
  }
  return {buf_.get() + end_, cap_ - end_};
}

void WSFrameReader::Commit(size_t n) { end_ += std::min(n, cap_ - end_); }

void WSFrameReader::Preload(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto room = Space();
    const size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    Commit(n);
    bytes = bytes.subspan(n);
    // More than fits would be frames beyond the bound: the reader refuses
    // them once it gets there.
    if (n == 0) break;
  }
}

// Keeps the error, so each later Next reports it again and parsing never resumes mid-stream.
WSFrameReader::Event WSFrameReader::fail(std::string_view why) {
  err_ = why;
  Event e;
  e.kind = Event::Kind::Error;
  e.error = why;
  return e;
}

WSFrameReader::Event WSFrameReader::Next() {
  if (!err_.empty()) return fail(err_);
  // The last reassembled message was lent to the caller from frag_, so it is cleared only now.
  if (fragGiven_) {
    frag_.clear();
    fragGiven_ = false;
  }
  for (;;) {
    const size_t have = end_ - start_;
    if (have < 2) return {};
    uint8_t* p = buf_.get() + start_;
    if ((p[0] & 0x70) != 0) return fail("WebSocket frame with reserved bits set");
    const uint8_t opcode = p[0] & 0x0f;
    const bool fin = (p[0] & 0x80) != 0;
    const bool masked = (p[1] & 0x80) != 0;
    const uint8_t len7 = p[1] & 0x7f;
    // Clients must mask and servers must not, so the reader's own role tells which to expect.
    if (masked != (role_ == WSRole::Server)) {
      return fail(role_ == WSRole::Server ? "unmasked WebSocket frame from a client"
                                          : "masked WebSocket frame from a server");
    }
    const bool control = (opcode & 0x8) != 0;
    if (control) {
      if (opcode != kWSClose && opcode != kWSPing && opcode != kWSPong) return fail("unknown WebSocket opcode");
      if (!fin) return fail("fragmented WebSocket control frame");
      if (len7 > kWSMaxControl) return fail("WebSocket control frame too long");
    } else if (opcode > kWSBinary) {
      return fail("unknown WebSocket opcode");
    }
    // A masked frame with a 16-bit length has 2 + 2 + 4 = 8 header bytes.
    const size_t hdr = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (have < hdr) {
      want_ = hdr;
      return {};
    }
    uint64_t len = len7;
    if (len7 == 126) {
      len = LoadBE16(p + 2);
      if (len < 126) return fail("WebSocket frame length not in its shortest form");
    } else if (len7 == 127) {
      len = (uint64_t{LoadBE32(p + 2)} << 32) | LoadBE32(p + 6);
      if (len <= 0xffff) return fail("WebSocket frame length not in its shortest form");
    }
    if (!control) {
      if (opcode == kWSContinuation && !fragmenting_) return fail("WebSocket continuation frame without a message");
      if (opcode != kWSContinuation && fragmenting_) return fail("WebSocket message inside a fragmented one");
      // Cannot underflow, as each fragment passed this check before it was added. With a limit of
      // 65536 and 60000 bytes gathered, a continuation of 6000 is refused. Checking before the
      // payload arrives also keeps want_ within the buffer.
      const size_t room = maxMessage_ - (opcode == kWSContinuation ? frag_.size() : 0);
      if (len > room) return fail("WebSocket message too big");
    }
    want_ = hdr + static_cast<size_t>(len);
    if (have < want_) return {};
    uint8_t* payload = p + hdr;
    const std::span<uint8_t> data(payload, static_cast<size_t>(len));
    // Reached only once the frame is complete, and start_ then moves past it, so no payload is
    // unmasked twice.
    if (masked) MaskWS(data, p + hdr - 4);
    start_ += want_;
    want_ = 0;

    Event e;
    e.data = data;
    // Control frames may arrive between fragments; they return here without touching frag_.
    if (control) {
      if (opcode == kWSClose) {
        // A close body is either empty or starts with a two-byte status code.
        if (len == 1) return fail("WebSocket close frame of one byte");
        e.kind = Event::Kind::Close;
      } else {
        e.kind = opcode == kWSPing ? Event::Kind::Ping : Event::Kind::Pong;
      }
      return e;
    }
    if (opcode != kWSContinuation) {
      if (fin) {
        e.kind = Event::Kind::Message;
        e.binary = opcode == kWSBinary;
        return e;
      }
      fragmenting_ = true;
      fragBinary_ = opcode == kWSBinary;
      frag_.assign(data.begin(), data.end());
      continue;
    }
    frag_.insert(frag_.end(), data.begin(), data.end());
    if (!fin) continue;
    fragmenting_ = false;
    fragGiven_ = true;
    e.kind = Event::Kind::Message;
    e.binary = fragBinary_;
    e.data = frag_;
    return e;
  }
}

}  // namespace vl::relaylink::transport::detail
