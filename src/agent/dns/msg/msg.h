// DNS messages: the one codec of the agent.
//
// A Message is a plain value: the header with every bit of the 16-bit flag
// word (the reserved Z bit included, which the handler chain uses as its
// pass-on signal), the questions, and the records of the three sections with
// their data kept as raw bytes. Names are held in presentation form, fully
// qualified ("host.example."), with "\." and "\DDD" escapes for label bytes
// that are not plain text; comparisons of names ignore ASCII letter case.
//
// Unpack parses untrusted bytes: every length is checked before it is read,
// labels are at most 63 bytes, names at most 255 bytes on the wire,
// compression pointers only point backwards (so they cannot loop), counts
// cannot claim more entries than the bytes could hold, and the EDNS0 OPT
// record must be well formed and single. Names inside the data of the
// classic name-bearing types (NS, CNAME, SOA, PTR, MX, SRV, ...) are
// decompressed while parsing, so a record's data stands on its own.
//
// Pack writes the message with name compression for question and owner names
// (record data is written as held, uncompressed). Truncate trims a message
// to a size limit the way a server answers over UDP.
//
// No I/O, no shared state: safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace vl::dns::msg {

// Every error of parsing or packing a message is (or wraps) this one, so a
// caller can tell a bad message apart from a failed transport.
inline const Error ErrMessage = Error::Sentinel("dns message error");

// Record types and classes used by the agent.
enum : uint16_t {
  TypeA = 1,
  TypeNS = 2,
  TypeCNAME = 5,
  TypeSOA = 6,
  TypePTR = 12,
  TypeMX = 15,
  TypeTXT = 16,
  TypeAAAA = 28,
  TypeSRV = 33,
  TypeOPT = 41,
  TypeANY = 255,
};
enum : uint16_t { ClassINET = 1, ClassANY = 255 };

enum : uint8_t { OpcodeQuery = 0 };

enum : uint16_t {
  RcodeSuccess = 0,
  RcodeFormatError = 1,
  RcodeServerFailure = 2,
  RcodeNameError = 3,  // NXDOMAIN
  RcodeNotImplemented = 4,
  RcodeRefused = 5,
};

// Sizes of the protocol.
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMinMsgSize = 512;  // a UDP reply without EDNS0
inline constexpr size_t kMaxMsgSize = 65535;
inline constexpr size_t kMaxLabelLen = 63;
inline constexpr size_t kMaxNameWireLen = 255;

// The header. `Rcode` is the 4-bit code of the header; an EDNS0 record may
// extend it (Message::ExtendedRcode).
struct Header {
  uint16_t Id = 0;
  bool Response = false;            // QR
  uint8_t Opcode = OpcodeQuery;     // 4 bits
  bool Authoritative = false;       // AA
  bool Truncated = false;           // TC
  bool RecursionDesired = false;    // RD
  bool RecursionAvailable = false;  // RA
  bool Zero = false;                // Z, reserved
  bool AuthenticatedData = false;   // AD
  bool CheckingDisabled = false;    // CD
  uint8_t Rcode = RcodeSuccess;     // 4 bits

  // The 16-bit flag word as on the wire, and back.
  uint16_t Flags() const;
  static Header FromFlags(uint16_t id, uint16_t flags);

  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = ClassINET;
  friend bool operator==(const Question&, const Question&) = default;
};

// A resource record with its data as raw bytes (names in it uncompressed).
struct RR {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = ClassINET;
  uint32_t TTL = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const RR&, const RR&) = default;
};

// One EDNS0 option.
struct EdnsOption {
  uint16_t Code = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The EDNS0 OPT pseudo-record, decoded.
struct Edns {
  uint16_t UDPSize = 0;
  uint8_t ExtendedRcode = 0;  // the upper 8 bits of the 12-bit response code
  uint8_t Version = 0;
  bool DnssecOK = false;
  uint16_t Z = 0;  // the other 15 flag bits
  std::vector<EdnsOption> Options;
  friend bool operator==(const Edns&, const Edns&) = default;
};

struct Message {
  Header Hdr;
  std::vector<msg::Question> Question;
  std::vector<RR> Answer;
  std::vector<RR> Ns;
  std::vector<RR> Extra;

  // The decoded OPT record of the additional section, if any.
  std::optional<Edns> GetEdns() const;
  // Replaces the OPT record (adds one when there is none).
  void SetEdns(const Edns& e);
  // The 12-bit response code: the header's, extended by the OPT record.
  uint16_t ExtendedRcode() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Parses a message. Bytes after the last record are ignored. Errors wrap
// ErrMessage.
Result<Message> Unpack(std::span<const uint8_t> wire);
// Writes a message. Fails (wrapping ErrMessage) for a name that cannot be
// written, record data over 65535 bytes or a message over 65535 bytes.
Result<std::vector<uint8_t>> Pack(const Message& m);

// Trims `m` so that it packs into `size` bytes (clamped to 512..65535): the
// header, the questions and the OPT record stay; records are kept in order,
// answers first, then authority, then additional, up to the first that does
// not fit. TC is set when a record was dropped. Fails when the message does
// not pack at all.
Result<void> Truncate(Message& m, size_t size);

// The start of a reply to `query`: same id, QR set, the query's opcode, RD
// and CD copied when the opcode is QUERY, and the first question copied.
Message ReplyTo(const Message& query);
// ReplyTo with the response code set.
Message ReplyWithRcode(const Message& query, uint8_t rcode);
// A query for one name with RD set and the given id.
Message NewQuery(std::string_view name, uint16_t type, uint16_t id, uint16_t cls = ClassINET);

// Names in presentation form.
//
// Whether a name ends in an unescaped "." (the root "." included).
bool IsFqdn(std::string_view name);
// The name with a final "." added when it has none.
std::string Fqdn(std::string_view name);
// ASCII letters lowered.
std::string ToLower(std::string_view name);
// Whether ToLower would change the name.
bool HasUpper(std::string_view name);
bool EqualNames(std::string_view a, std::string_view b);
// The number of labels (the root has none).
int CountLabels(std::string_view name);
// Checks that a text name can be written (escapes, label and name lengths).
Result<void> ValidateName(std::string_view name);

// Parses one record on its own (uncompressed wire form, as zone tools write
// it). Errors wrap ErrMessage.
Result<RR> UnpackRecord(std::span<const uint8_t> wire);

// A readable one-line form of a record for logs: "name ttl class type" and,
// for A, AAAA and name-bearing types, the data; other data as its length.
std::string Describe(const RR& rr);
// The mnemonic of a record type ("A", "SOA"), or "TYPE<n>".
std::string TypeName(uint16_t type);
// "NOERROR", "NXDOMAIN", ... or the number.
std::string RcodeName(uint16_t rcode);

}  // namespace vl::dns::msg
