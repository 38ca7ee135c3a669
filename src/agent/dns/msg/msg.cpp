/*
 * Converts DNS messages between wire bytes and Message values. Unpack walks the bytes front to
 * back with one position, reading each record through readRR, which has expandData rewrite data
 * holding names so that it no longer depends on offsets in the message. Pack and Truncate share
 * pack(), which drives a Writer that compresses names; Truncate uses the record counts it returns
 * to trim the Message itself. OPT stays an ordinary RR in Extra and is decoded or built on demand.
 * Writers borrow tables owned by the thread, so one must be gone before the next is made on that
 * thread.
 */
#include "agent/dns/msg/msg.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "agent/dns/msg/detail.h"
#include "platform/core/byteorder.h"
#include "platform/core/netaddr.h"

namespace vl::dns::msg {

namespace {

using detail::Labels;

// Together with the opcode in bits 14 to 11 and the rcode in bits 3 to 0, these masks cover all 16
// bits, so Flags and FromFlags lose nothing between them.
constexpr uint16_t kQR = 0x8000, kAA = 0x0400, kTC = 0x0200, kRD = 0x0100, kRA = 0x0080, kZ = 0x0040,
                   kAD = 0x0020, kCD = 0x0010;

constexpr size_t kMinQuestionSize = 5;  // root name, type, class
// Also the exact size of an OPT record without data, because the root name is one byte and is
// never compressed; pack relies on that when it keeps room.
constexpr size_t kMinRRSize = 11;       // root name, type, class, ttl, rdlength

// The std::unexpected result converts to whatever Result the caller returns, and the text wraps
// ErrMessage so that callers can recognise a bad message.
std::unexpected<Error> msgError(std::string text) { return Fail(Error::Wrapping(std::move(text), ErrMessage)); }

// The layout of the data of types that carry names, which senders may
// compress: fixed bytes and names in order.
enum class Part : uint8_t { Name, U16, Fixed20 };
// Returns the parts that expandData must walk for a type; an empty span means the data holds no
// names to expand and is copied as it stands. The arrays are static because the returned span
// refers to them after the call.
std::span<const Part> nameLayout(uint16_t type) {
  static constexpr Part oneName[] = {Part::Name};
  static constexpr Part twoNames[] = {Part::Name, Part::Name};
  static constexpr Part soa[] = {Part::Name, Part::Name, Part::Fixed20};
  static constexpr Part prefName[] = {Part::U16, Part::Name};
  static constexpr Part srv[] = {Part::U16, Part::U16, Part::U16, Part::Name};
  static constexpr Part px[] = {Part::U16, Part::Name, Part::Name};
  switch (type) {
    case TypeNS: case 3: case 4: case TypeCNAME: case 7: case 8: case 9: case TypePTR: case 39:
      return oneName;
    case 14: case 17:  // MINFO, RP
      return twoNames;
    case TypeSOA:
      return soa;
    case TypeMX: case 18: case 21: case 36:  // MX, AFSDB, RT, KX
      return prefName;
    case TypeSRV:
      return srv;
    case 26:  // PX
      return px;
    default:
      return {};
  }
}

// Writes each label behind its length byte and ends with the zero byte of the root; no labels at
// all gives just that zero.
void appendNameWire(std::vector<uint8_t>& out, const Labels& labels) {
  for (const auto& l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
}

// Rewrites the data of a name-bearing record with its names uncompressed.
Result<std::vector<uint8_t>> expandData(std::span<const uint8_t> wire, size_t start, size_t len,
                                        std::span<const Part> layout) {
  // Data can grow here: MX data 00 0A C0 0C, with "example.com." at offset 12, goes from 4 bytes
  // to 15, two for the preference and 13 for the name.
  std::vector<uint8_t> out;
  out.reserve(len + 16);
  size_t pos = start;
  const size_t end = start + len;
  std::string name;
  Labels labels;
  for (Part p : layout) {
    switch (p) {
      case Part::Name: {
        // The view starts at the message's first byte, because pointers count from there, but
        // stops at this record's end, so a name cannot run on into the next record.
        auto next = detail::ReadName(wire.first(end), pos, name);
        if (!next) return Fail(next.error());
        auto ok = detail::EncodeName(name, labels);
        if (!ok) return Fail(ok.error());
        appendNameWire(out, labels);
        // ReadName returns the offset after the name where it started, so a name that is only a
        // pointer advances this by 2, however long its expansion.
        pos = *next;
        break;
      }
      case Part::U16:
      case Part::Fixed20: {
        const size_t n = p == Part::U16 ? 2 : 20;
        if (pos + n > end) return msgError("record data too short");
        out.insert(out.end(), wire.begin() + pos, wire.begin() + pos + n);
        pos += n;
        break;
      }
    }
  }
  // The parts must use up the data exactly; leftover bytes are refused instead of being dropped
  // silently.
  if (pos != end) return msgError("record data longer than its fields");
  return out;
}

// Reads one record at `off` (the name already bounds-checked by ReadName).
Result<size_t> readRR(std::span<const uint8_t> wire, size_t off, RR& rr) {
  auto next = detail::ReadName(wire, off, rr.Name);
  if (!next) return Fail(next.error());
  size_t pos = *next;
  // The fixed part after the name is 10 bytes: type 2, class 2, TTL 4 and data length 2.
  if (pos + 10 > wire.size()) return msgError("record header runs past the end");
  rr.Type = LoadBE16(&wire[pos]);
  rr.Class = LoadBE16(&wire[pos + 2]);
  rr.TTL = LoadBE32(&wire[pos + 4]);
  const size_t rdlen = LoadBE16(&wire[pos + 8]);
  pos += 10;
  if (pos + rdlen > wire.size()) return msgError("record data runs past the end");
  // Empty data is let through for every type, since dynamic update messages carry records without
  // data. Code that reads an address must therefore still check the size, as Describe does.
  if ((rr.Type == TypeA && rdlen != 4 && rdlen != 0) || (rr.Type == TypeAAAA && rdlen != 16 && rdlen != 0)) {
    return msgError(fmt::format("bad {} record data length {}", TypeName(rr.Type), rdlen));
  }
  auto layout = nameLayout(rr.Type);
  if (!layout.empty() && rdlen > 0) {
    auto data = expandData(wire, pos, rdlen, layout);
    if (!data) return Fail(Wrap(fmt::format("{} record", TypeName(rr.Type)), data.error()));
    rr.Data = std::move(*data);
  } else {
    rr.Data.assign(wire.begin() + pos, wire.begin() + pos + rdlen);
  }
  return pos + rdlen;
}

// OPT reuses the record's fixed fields: the class holds the UDP size, and the TTL holds the
// extended rcode, version, DO bit and 15 more flags from the top down. A TTL of 0x01008000 gives
// ExtendedRcode 1, Version 0 and DnssecOK true.
Result<Edns> decodeOpt(const RR& rr) {
  if (rr.Name != ".") return msgError("OPT record with a name other than the root");
  Edns e;
  e.UDPSize = rr.Class;
  e.ExtendedRcode = static_cast<uint8_t>(rr.TTL >> 24);
  e.Version = static_cast<uint8_t>(rr.TTL >> 16);
  e.DnssecOK = (rr.TTL & 0x8000) != 0;
  e.Z = static_cast<uint16_t>(rr.TTL & 0x7FFF);
  size_t pos = 0;
  const auto& d = rr.Data;
  while (pos < d.size()) {
    // Each option is a 2-byte code and a 2-byte length before its data. Both the header and the
    // data are checked against the end before they are read, and one bad option fails the whole
    // record.
    if (pos + 4 > d.size()) return msgError("EDNS option header runs past the end");
    EdnsOption o;
    o.Code = LoadBE16(&d[pos]);
    const size_t n = LoadBE16(&d[pos + 2]);
    pos += 4;
    if (pos + n > d.size()) return msgError("EDNS option runs past the end");
    o.Data.assign(d.begin() + pos, d.begin() + pos + n);
    pos += n;
    e.Options.push_back(std::move(o));
  }
  return e;
}

// The inverse of decodeOpt. Z is masked to 15 bits so that a stray top bit cannot switch on the DO
// flag beside it.
RR encodeOpt(const Edns& e) {
  RR rr;
  rr.Name = ".";
  rr.Type = TypeOPT;
  rr.Class = e.UDPSize;
  rr.TTL = uint32_t{e.ExtendedRcode} << 24 | uint32_t{e.Version} << 16 | (e.DnssecOK ? 0x8000u : 0u) |
           (e.Z & 0x7FFFu);
  for (const auto& o : e.Options) {
    uint8_t h[4];
    StoreBE16(h, o.Code);
    StoreBE16(h + 2, static_cast<uint16_t>(o.Data.size()));
    rr.Data.insert(rr.Data.end(), h, h + 4);
    rr.Data.insert(rr.Data.end(), o.Data.begin(), o.Data.end());
  }
  return rr;
}

// A name suffix a writer has written at `at`: its wire form is
// keys[key, key + keyLen) of the writer's tables.
struct SuffixEntry {
  size_t key;
  uint8_t keyLen;
  uint16_t at;
};

// A writer's tables, kept by each thread from one message to the next, so a
// message packs without making them again. One writer at a time uses them
// (packing never nests); the tables a large message grew are let go.
struct WriterTables {
  std::string keys;
  std::vector<SuffixEntry> table;
  Labels labels;
};
constexpr size_t kKeptKeyBytes = 4096;
constexpr size_t kKeptEntries = 256;

// The lambda runs once per thread, on first use; later calls return the same tables with the
// capacity they have.
WriterTables& threadTables() {
  thread_local WriterTables t = [] {
    WriterTables n;
    n.keys.reserve(256);
    n.table.reserve(16);
    n.labels.reserve(8);
    return n;
  }();
  return t;
}

// Writes a message, compressing names; can stop before a record that would
// pass a size limit.
class Writer {
 public:
  // Clears the contents left by the thread's previous message but keeps their capacity. Stale
  // entries would produce pointers to offsets of another message.
  Writer() : tables_(threadTables()), keys_(tables_.keys), table_(tables_.table), labels_(tables_.labels) {
    buf_.reserve(512);
    keys_.clear();
    table_.clear();
  }
  // Swapping with an empty temporary gives the memory back, which clear() would not do. The label
  // list needs no such limit, as a name has at most 127 labels.
  ~Writer() {
    if (keys_.capacity() > kKeptKeyBytes) std::string().swap(keys_);
    if (table_.capacity() > kKeptEntries) std::vector<SuffixEntry>().swap(table_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Tries the whole name first, then the name less its first label, and so on, so the longest
  // known suffix wins. After "a.example." at offset 12, "b.example." is written as the label "b"
  // and the pointer 0xC00E, since "example" began at 14. A name that EncodeName refuses leaves the
  // buffer and the table untouched.
  Result<void> Name(std::string_view text) {
    // The name just written once more (a record's owner after the question):
    // its whole key is the one the table would find.
    if (lastEntry_ < table_.size() && text == lastText_) {
      pointer(table_[lastEntry_].at);
      return {};
    }
    // Cleared before anything can fail or go unrecorded, so the shortcut above cannot pair an
    // older entry with a newer name.
    lastEntry_ = kNoEntry;
    auto ok = detail::EncodeName(text, labels_);
    if (!ok) return ok;
    // The name's wire form, without the root; the suffix from each label on
    // is the key a later name shares. Only identical bytes are shared, so
    // every name reads back with the letter case it was given.
    size_t len = 0;
    for (size_t i = 0; i < labels_.size(); ++i) {
      starts_[i] = static_cast<uint8_t>(len);
      wire_[len++] = static_cast<char>(labels_[i].size());
      std::memcpy(wire_ + len, labels_[i].data(), labels_[i].size());
      len += labels_[i].size();
    }
    const std::string_view wire(wire_, len);
    for (size_t i = 0; i < labels_.size(); ++i) {
      const std::string_view key = wire.substr(starts_[i]);
      // Keys include the length bytes, so equality means the same labels with the same boundaries,
      // and a dot inside a label cannot be confused with a separator.
      auto it = std::find_if(table_.begin(), table_.end(), [&](const Entry& e) {
        return std::string_view(keys_).substr(e.key, e.keyLen) == key;
      });
      if (it != table_.end()) {
        if (i == 0) remember(text, static_cast<size_t>(it - table_.begin()));
        pointer(it->at);
        return {};
      }
      // A pointer has 14 bits of offset, so a suffix starting at 0x4000 or later is written but
      // not recorded. Names beyond that point can still point back to earlier entries.
      if (buf_.size() < 0x4000) {
        if (i == 0) remember(text, table_.size());
        // The entry takes the size of keys_ before the key is appended, which is where the key
        // will start. Offsets are stored rather than views because keys_ may reallocate as it
        // grows.
        table_.push_back({keys_.size(), static_cast<uint8_t>(key.size()), static_cast<uint16_t>(buf_.size())});
        keys_ += key;
      }
      buf_.push_back(static_cast<uint8_t>(labels_[i].size()));
      buf_.insert(buf_.end(), labels_[i].begin(), labels_[i].end());
    }
    // Reached only when no suffix matched; a pointer ends a name by itself and takes no zero byte
    // after it. The root name has no labels and comes straight here.
    buf_.push_back(0);
    return {};
  }

  void U16(uint16_t v) {
    uint8_t b[2];
    StoreBE16(b, v);
    buf_.insert(buf_.end(), b, b + 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    StoreBE32(b, v);
    buf_.insert(buf_.end(), b, b + 4);
  }

  Result<void> Record(const RR& rr) {
    // The length field has 16 bits, so this is checked before any part of the record is written.
    if (rr.Data.size() > 0xFFFF) return msgError("record data longer than 65535 bytes");
    auto ok = Name(rr.Name);
    if (!ok) return ok;
    U16(rr.Type);
    U16(rr.Class);
    U32(rr.TTL);
    U16(static_cast<uint16_t>(rr.Data.size()));
    buf_.insert(buf_.end(), rr.Data.begin(), rr.Data.end());
    return {};
  }

  struct Mark {
    size_t size;
    size_t entries;
  };
  Mark Save() const { return {buf_.size(), table_.size()}; }
  // Undoes everything written since Save. The table has to shrink along with the buffer, or later
  // names could point at bytes that were cut off.
  void Rewind(Mark m) {
    buf_.resize(m.size);
    // The first dropped entry's key marks where the kept keys end. That entry exists only if some
    // were added since the mark.
    if (m.entries < table_.size()) keys_.resize(table_[m.entries].key);
    table_.resize(m.entries);
    lastEntry_ = kNoEntry;
  }

  std::vector<uint8_t>& Buf() { return buf_; }

 private:
  static constexpr size_t kNoEntry = SIZE_MAX;

  // The two top bits set mark a pointer. Recorded offsets stay below 0x4000, so they never touch
  // those bits: offset 12 becomes 0xC00C.
  void pointer(uint16_t at) {
    uint8_t p[2];
    StoreBE16(p, static_cast<uint16_t>(0xC000 | at));
    buf_.insert(buf_.end(), p, p + 2);
  }
  void remember(std::string_view text, size_t entry) {
    lastText_ = text;
    lastEntry_ = entry;
  }

  using Entry = SuffixEntry;

  std::vector<uint8_t> buf_;
  WriterTables& tables_;
  std::string& keys_;
  std::vector<Entry>& table_;
  Labels& labels_;
  // The name being written: its wire form and where each label starts.
  char wire_[kMaxNameWireLen];
  // A label takes at least two bytes, its length and one character, so half the longest name
  // bounds the number of labels.
  uint8_t starts_[kMaxNameWireLen / 2 + 1];
  // The last name written whole or as one pointer, and the entry of its
  // whole key (kNoEntry: none). The text is the message's, alive while it
  // is packed.
  std::string_view lastText_;
  size_t lastEntry_ = kNoEntry;
};

struct Packed {
  std::vector<uint8_t> bytes;
  size_t answer = 0, ns = 0, extra = 0;  // records written per section
};

// Packs `m`; with a limit, stops before the first record that would pass it
// (the OPT record's room kept).
Result<Packed> pack(const Message& m, std::optional<size_t> limit) {
  Writer w;
  auto& b = w.Buf();
  // Header space comes first so that buffer offsets equal message offsets, which the pointers
  // need. The counts are filled in at the end, once it is known how many records stayed.
  b.resize(kHeaderSize);
  StoreBE16(&b[0], m.Hdr.Id);
  StoreBE16(&b[2], m.Hdr.Flags());
  for (const auto& q : m.Question) {
    auto ok = w.Name(q.Name);
    if (!ok) return Fail(ok.error());
    w.U16(q.Type);
    w.U16(q.Class);
  }
  const RR* opt = nullptr;
  for (const auto& rr : m.Extra) {
    if (rr.Type == TypeOPT) opt = &rr;
  }
  // With a limit, an OPT without data reserves 11 bytes, so a limit of 512 leaves 501 for
  // everything else.
  const size_t optRoom = limit && opt ? kMinRRSize + opt->Data.size() : 0;
  Packed out;
  bool full = false;
  // Compression makes a record's size unknown until it is written, so each one is written,
  // measured and rewound if it passes the limit.
  auto section = [&](const std::vector<RR>& rrs, size_t& count, bool skipOpt) -> Result<void> {
    for (const auto& rr : rrs) {
      // The flag is shared by all three sections: after the first record that does not fit, no
      // smaller one further on slips in.
      if (full) return {};
      // Under a limit the OPT is held back here and written after the other records, into the room
      // kept for it.
      if (skipOpt && limit && &rr == opt) continue;
      auto mark = w.Save();
      auto ok = w.Record(rr);
      if (!ok) return ok;
      if (limit && b.size() + optRoom > *limit) {
        w.Rewind(mark);
        full = true;
        return {};
      }
      ++count;
    }
    return {};
  };
  if (auto ok = section(m.Answer, out.answer, false); !ok) return Fail(ok.error());
  if (auto ok = section(m.Ns, out.ns, false); !ok) return Fail(ok.error());
  if (auto ok = section(m.Extra, out.extra, true); !ok) return Fail(ok.error());
  if (limit && opt) {
    auto ok = w.Record(*opt);
    if (!ok) return Fail(ok.error());
    ++out.extra;
  }
  // This also makes the count casts below lossless: a question takes at least 5 bytes and a record
  // 11, so 65536 of either could not pass.
  if (b.size() > kMaxMsgSize) return msgError("message longer than 65535 bytes");
  StoreBE16(&b[4], static_cast<uint16_t>(m.Question.size()));
  StoreBE16(&b[6], static_cast<uint16_t>(out.answer));
  StoreBE16(&b[8], static_cast<uint16_t>(out.ns));
  StoreBE16(&b[10], static_cast<uint16_t>(out.extra));
  out.bytes = std::move(b);
  return out;
}

}  // namespace

// Opcode and Rcode are masked to 4 bits, so a larger value cannot spill into neighbouring flags. A
// response with RD, RA and rcode 3 gives 0x8183.
uint16_t Header::Flags() const {
  uint16_t f = static_cast<uint16_t>((Opcode & 0xF) << 11 | (Rcode & 0xF));
  if (Response) f |= kQR;
  if (Authoritative) f |= kAA;
  if (Truncated) f |= kTC;
  if (RecursionDesired) f |= kRD;
  if (RecursionAvailable) f |= kRA;
  if (Zero) f |= kZ;
  if (AuthenticatedData) f |= kAD;
  if (CheckingDisabled) f |= kCD;
  return f;
}

Header Header::FromFlags(uint16_t id, uint16_t f) {
  Header h;
  h.Id = id;
  h.Response = f & kQR;
  h.Opcode = static_cast<uint8_t>((f >> 11) & 0xF);
  h.Authoritative = f & kAA;
  h.Truncated = f & kTC;
  h.RecursionDesired = f & kRD;
  h.RecursionAvailable = f & kRA;
  h.Zero = f & kZ;
  h.AuthenticatedData = f & kAD;
  h.CheckingDisabled = f & kCD;
  h.Rcode = static_cast<uint8_t>(f & 0xF);
  return h;
}

// The first OPT decides. One that does not decode gives the same empty result as none at all, so
// callers cannot tell the two apart here.
std::optional<Edns> Message::GetEdns() const {
  for (const auto& rr : Extra) {
    if (rr.Type != TypeOPT) continue;
    auto e = decodeOpt(rr);
    if (e) return std::move(*e);
    return std::nullopt;
  }
  return std::nullopt;
}

// An existing OPT is replaced where it stands, so the order of the other records does not change.
void Message::SetEdns(const Edns& e) {
  RR rr = encodeOpt(e);
  for (auto& x : Extra) {
    if (x.Type == TypeOPT) {
      x = std::move(rr);
      return;
    }
  }
  Extra.push_back(std::move(rr));
}

uint16_t Message::ExtendedRcode() const {
  uint16_t rc = Hdr.Rcode;
  // The OPT supplies the upper 8 bits: ExtendedRcode 1 with a header rcode of 0 gives 16.
  if (auto e = GetEdns()) rc = static_cast<uint16_t>(rc | uint16_t{e->ExtendedRcode} << 4);
  return rc;
}

Result<Message> Unpack(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize) return msgError("message shorter than its header");
  if (wire.size() > kMaxMsgSize) return msgError("message longer than 65535 bytes");
  Message m;
  m.Hdr = Header::FromFlags(LoadBE16(&wire[0]), LoadBE16(&wire[2]));
  const size_t qd = LoadBE16(&wire[4]), an = LoadBE16(&wire[6]), ns = LoadBE16(&wire[8]),
               ar = LoadBE16(&wire[10]);
  // Every entry takes some bytes: counts that the message cannot hold are
  // refused before anything is reserved for them.
  if (qd * kMinQuestionSize + (an + ns + ar) * kMinRRSize > wire.size() - kHeaderSize) {
    return msgError("section counts exceed the message");
  }
  size_t pos = kHeaderSize;
  m.Question.resize(qd);
  for (auto& q : m.Question) {
    auto next = detail::ReadName(wire, pos, q.Name);
    if (!next) return Fail(Wrap("question", next.error()));
    pos = *next;
    if (pos + 4 > wire.size()) return msgError("question runs past the end");
    q.Type = LoadBE16(&wire[pos]);
    q.Class = LoadBE16(&wire[pos + 2]);
    pos += 4;
  }
  // Shares pos with the caller, so the sections must be read in wire order: answer, authority,
  // additional. The section's name is wrapped into any error.
  auto readSection = [&](std::vector<RR>& out, size_t n, std::string_view what) -> Result<void> {
    out.resize(n);
    for (auto& rr : out) {
      auto next = readRR(wire, pos, rr);
      if (!next) return Fail(Wrap(what, next.error()));
      pos = *next;
    }
    return {};
  };
  if (auto ok = readSection(m.Answer, an, "answer"); !ok) return Fail(ok.error());
  if (auto ok = readSection(m.Ns, ns, "authority"); !ok) return Fail(ok.error());
  if (auto ok = readSection(m.Extra, ar, "additional"); !ok) return Fail(ok.error());
  for (const auto* sec : {&m.Answer, &m.Ns}) {
    for (const auto& rr : *sec) {
      if (rr.Type == TypeOPT) return msgError("OPT record outside the additional section");
    }
  }
  int opts = 0;
  for (const auto& rr : m.Extra) {
    if (rr.Type != TypeOPT) continue;
    if (++opts > 1) return msgError("more than one OPT record");
    // Decoded only to refuse a malformed OPT now; the result is dropped, and GetEdns decodes the
    // record again when asked.
    auto e = decodeOpt(rr);
    if (!e) return Fail(e.error());
  }
  return m;
}

Result<std::vector<uint8_t>> Pack(const Message& m) {
  auto p = pack(m, std::nullopt);
  if (!p) return Fail(p.error());
  return std::move(p->bytes);
}

// The message changes only after both packs have succeeded, so a failure leaves it as it was. A
// size of 100 is raised to 512 first.
Result<void> Truncate(Message& m, size_t size) {
  size = std::clamp(size, kMinMsgSize, kMaxMsgSize);
  auto full = pack(m, std::nullopt);
  if (!full) return Fail(full.error());
  if (full->bytes.size() <= size) return {};
  auto p = pack(m, size);
  if (!p) return Fail(p.error());
  std::optional<RR> opt;
  for (const auto& rr : m.Extra) {
    if (rr.Type == TypeOPT) opt = rr;
  }
  std::vector<RR> extra;
  for (auto& rr : m.Extra) {
    if (rr.Type == TypeOPT) continue;
    // p->extra counts the OPT too, so one place is set aside for it. With A, OPT and B in Extra
    // and a count of 2, A is kept, B is dropped and the OPT is added after A.
    if (extra.size() + (opt ? 1 : 0) >= p->extra) break;
    extra.push_back(std::move(rr));
  }
  if (opt) extra.push_back(std::move(*opt));
  // Must be worked out before the sections below shrink. Records moved out of m.Extra still count
  // in its size, so the comparison holds.
  const bool dropped = p->answer < m.Answer.size() || p->ns < m.Ns.size() || extra.size() < m.Extra.size();
  m.Answer.resize(p->answer);
  m.Ns.resize(p->ns);
  m.Extra = std::move(extra);
  if (dropped) m.Hdr.Truncated = true;
  return {};
}

Message ReplyTo(const Message& query) {
  Message r;
  r.Hdr.Id = query.Hdr.Id;
  r.Hdr.Response = true;
  r.Hdr.Opcode = query.Hdr.Opcode;
  // The other opcodes leave RD and CD clear in the reply.
  if (query.Hdr.Opcode == OpcodeQuery) {
    r.Hdr.RecursionDesired = query.Hdr.RecursionDesired;
    r.Hdr.CheckingDisabled = query.Hdr.CheckingDisabled;
  }
  if (!query.Question.empty()) r.Question.push_back(query.Question.front());
  return r;
}

// Flags writes only the low 4 bits of the code; a code above 15 also needs its upper bits in an
// OPT record, set through SetEdns.
Message ReplyWithRcode(const Message& query, uint8_t rcode) {
  Message r = ReplyTo(query);
  r.Hdr.Rcode = rcode;
  return r;
}

// The name is made fully qualified but not checked; one that cannot be encoded shows up as an
// error from Pack.
Message NewQuery(std::string_view name, uint16_t type, uint16_t id, uint16_t cls) {
  Message q;
  q.Hdr.Id = id;
  q.Hdr.RecursionDesired = true;
  q.Question.push_back({Fqdn(name), type, cls});
  return q;
}

Result<RR> UnpackRecord(std::span<const uint8_t> wire) {
  RR rr;
  auto next = readRR(wire, 0, rr);
  if (!next) return Fail(next.error());
  // Unlike Unpack, which ignores trailing bytes, this needs the record to fill the input exactly.
  if (*next != wire.size()) return msgError("bytes after the record");
  return rr;
}

std::string TypeName(uint16_t type) {
  switch (type) {
    case TypeA: return "A";
    case TypeNS: return "NS";
    case TypeCNAME: return "CNAME";
    case TypeSOA: return "SOA";
    case TypePTR: return "PTR";
    case TypeMX: return "MX";
    case TypeTXT: return "TXT";
    case TypeAAAA: return "AAAA";
    case TypeSRV: return "SRV";
    case TypeOPT: return "OPT";
    case 39: return "DNAME";
    case 64: return "SVCB";
    case 65: return "HTTPS";
    case TypeANY: return "ANY";
    // Types without a name here keep their number, so 257 gives "TYPE257".
    default: return fmt::format("TYPE{}", type);
  }
}

std::string RcodeName(uint16_t rcode) {
  switch (rcode) {
    case RcodeSuccess: return "NOERROR";
    case RcodeFormatError: return "FORMERR";
    case RcodeServerFailure: return "SERVFAIL";
    case RcodeNameError: return "NXDOMAIN";
    case RcodeNotImplemented: return "NOTIMP";
    case RcodeRefused: return "REFUSED";
    default: return fmt::format("RCODE{}", rcode);
  }
}

std::string Describe(const RR& rr) {
  std::string cls = rr.Class == ClassINET ? "IN" : fmt::format("CLASS{}", rr.Class);
  std::string out = fmt::format("{} {} {} {}", rr.Name, rr.TTL, cls, TypeName(rr.Type));
  // The size is checked as well as the type, because a record may hold empty data; such a record
  // falls through to the byte count at the end.
  if (rr.Type == TypeA && rr.Data.size() == 4) {
    return out + " " + IPAddr::V4(rr.Data[0], rr.Data[1], rr.Data[2], rr.Data[3]).String();
  }
  if (rr.Type == TypeAAAA && rr.Data.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(rr.Data.begin(), rr.Data.end(), b.begin());
    return out + " " + IPAddr::V6(b).String();
  }
  // A layout of one part means that the data is a single name, read from offset 0. If it cannot be
  // read, the byte count is printed instead.
  if (auto layout = nameLayout(rr.Type); layout.size() == 1) {
    std::string name;
    if (detail::ReadName(rr.Data, 0, name)) return out + " " + name;
  }
  return out + fmt::format(" ({} bytes)", rr.Data.size());
}

}  // namespace vl::dns::msg
