// WebSocket framing (RFC 6455) for relay links, without I/O: a reader that
// takes the bytes of large socket reads and yields whole messages and
// control frames, and the encoder of outgoing frames. The socket side
// (ws_core.h) reads a TLS record or more at a time into the reader's room and
// writes many encoded frames with one write.
//
//   socket read ──▶ Space()/Commit(n) ──▶ Next() ──▶ message | ping | pong | close | error
//   messages ──EncodeFrame (masked by a client)──▶ one buffer ──▶ one socket write
//
// A client masks every frame it sends and accepts only unmasked frames; a
// server the reverse. No extension is negotiated, so reserved bits refuse a
// frame. A message (a frame, or the fragments of one) above the reader's
// bound is refused from its header, before its bytes are read: nothing a
// peer sends grows the reader beyond its fixed buffer and that bound.
// One thread at a time (the connection's I/O thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vl::relaylink::transport::detail {

enum class WSRole { Client, Server };

inline constexpr uint8_t kWSContinuation = 0x0;
inline constexpr uint8_t kWSText = 0x1;
inline constexpr uint8_t kWSBinary = 0x2;
inline constexpr uint8_t kWSClose = 0x8;
inline constexpr uint8_t kWSPing = 0x9;
inline constexpr uint8_t kWSPong = 0xa;
// The largest payload of a control frame.
inline constexpr size_t kWSMaxControl = 125;
// The longest frame header: 2 bytes, an 8-byte length and a mask.
inline constexpr size_t kWSMaxHeader = 14;

// The bytes of a frame carrying `payload` bytes, its header included.
constexpr size_t WSFrameSize(size_t payload, WSRole role) {
  const size_t len = payload < 126 ? 0 : payload <= 0xffff ? 2 : 8;
  return 2 + len + (role == WSRole::Client ? 4 : 0) + payload;
}

// Writes one final frame of `opcode` carrying `payload` at `dst`, which has
// room for WSFrameSize(payload.size(), role) bytes; a client masks it with
// `mask` (4 bytes, fresh for each frame), a server ignores `mask`. Returns
// the bytes written.
size_t EncodeWSFrame(uint8_t* dst, uint8_t opcode, std::span<const uint8_t> payload, WSRole role,
                     const uint8_t* mask);

// XORs `data` with the 4-byte `mask`, the mask's first byte on data[0].
void MaskWS(std::span<uint8_t> data, const uint8_t* mask);

class WSFrameReader {
 public:
  // Messages of up to `maxMessage` bytes, whole or in fragments.
  WSFrameReader(WSRole role, size_t maxMessage);

  // Room to read into: never empty, and at least what the frame begun at the
  // front still lacks. The unread bytes move to the buffer's front first
  // when the room behind them runs short. Invalidates what Next returned.
  std::span<uint8_t> Space();
  // `n` bytes were read into the front of Space().
  void Commit(size_t n);
  // Bytes that came before the framing (read past the handshake's end).
  void Preload(std::span<const uint8_t> bytes);

  struct Event {
    enum class Kind {
      NeedMore,  // no whole frame is left: read more
      Message,   // a whole message (binary or not)
      Ping,      // to answer with a pong carrying the same payload
      Pong,
      Close,     // the peer closes; `data` is its close payload
      Error,     // a protocol violation: `error` says which; the connection ends
    };
    Kind kind = Kind::NeedMore;
    bool binary = false;
    // The payload, unmasked; valid until the next call of Next or Space.
    std::span<const uint8_t> data;
    std::string_view error;
  };
  // The next whole frame or message from the bytes read so far. After an
  // Error, every call answers the same error.
  Event Next();

  // Bytes read but not yet taken by Next.
  size_t Buffered() const { return end_ - start_; }

 private:
  Event fail(std::string_view why);

  const WSRole role_;
  const size_t maxMessage_;
  const size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read
  size_t want_ = 0;   // bytes of the frame at start_ once known (header and payload), else 0
  // A fragmented message being gathered (its first frame's type), and
  // whether the last message given out was gathered here (freed on the next
  // call).
  std::vector<uint8_t> frag_;
  bool fragmenting_ = false;
  bool fragBinary_ = false;
  bool fragGiven_ = false;
  std::string_view err_;
};

}  // namespace vl::relaylink::transport::detail
