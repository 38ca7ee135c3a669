// The awaiting-approval record and the small helpers of login and approval.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/engine/engine.h"
#include "api/refusal/refusal.h"
#include "control.pb.h"
#include "platform/core/text.h"
#include "platform/logging/logging.h"

namespace vl::engine {

namespace {

// Every read-and-change of the record, in any store of the process.
std::mutex& approvalLock() {
  // Built on first use and shared by all stores, since two stores may point at the same file. The
  // mutex is not recursive: the methods named Locked expect it held, while Read, Forget, Note and
  // Of take it themselves and must not be called under it.
  static std::mutex mu;
  return mu;
}

const char kRecordFile[] = "awaiting_approval.json";

Result<WallTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  int used = 0;
  const std::string text(s);
  // %n stores the characters consumed and is not counted in sscanf's result. Demanding 19 enforces
  // the fixed width: "2024-1-02T03:04:05" yields six numbers but stops at 18.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 || used != 19) {
    return Fail(fmt::format("not an RFC 3339 time: {}", Quote(s)));
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  int64_t nanos = 0;
  size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Digits past the ninth are consumed but dropped, so a finer fraction is cut to nanoseconds,
      // not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return Fail(fmt::format("not an RFC 3339 time: {}", Quote(s)));
    // Scales a short fraction to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // steps make it 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z') && i + 1 == text.size()) {
    // UTC
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
    const int oh = std::atoi(text.substr(i + 1, 2).c_str());
    const int om = std::atoi(text.substr(i + 4, 2).c_str());
    // The sign is that of the written zone, so the offset is subtracted below: 12:00:00+02:00
    // gives 7200 and becomes 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (text[i] == '+' ? 1 : -1);
  } else {
    return Fail(fmt::format("not an RFC 3339 time: {}", Quote(s)));
  }
  // timegm reads the fields as UTC; mktime would apply the zone of the host.
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return WallTime(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

}  // namespace

std::string FormatRFC3339Nano(WallTime t) {
  const int64_t total = t.time_since_epoch().count();
  int64_t secs = total / 1000000000;
  int64_t nanos = total % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch becomes second -1 with 999999999 nanoseconds, which keeps the
  // fraction positive.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros significant: 50000000 becomes "050000000" and
    // then ".05". A whole second gets no fraction at all.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// Empty optional fields are left out, and DecodeAwaitingApproval reads a missing key as empty, so
// both forms mean the same. The ordered JSON type keeps the keys in the order set here.
std::string EncodeAwaitingApproval(const AwaitingApproval& rec) {
  nlohmann::ordered_json j;
  j["public_key"] = rec.PublicKey;
  j["since"] = FormatRFC3339Nano(rec.Since);
  if (!rec.OrganizationID.empty()) j["organization_id"] = rec.OrganizationID;
  if (!rec.OrganizationName.empty()) j["organization_name"] = rec.OrganizationName;
  if (!rec.DeviceName.empty()) j["device_name"] = rec.DeviceName;
  if (!rec.TunnelAddress.empty()) j["tunnel_address"] = rec.TunnelAddress;
  return j.dump();
}

Result<AwaitingApproval> DecodeAwaitingApproval(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an ordinary error.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("the record is not a JSON object");
  AwaitingApproval rec;
  // A missing or null key succeeds and leaves the target as it was; a value of another type fails,
  // and that rejects the whole record.
  auto str = [&](const char* key, std::string& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(fmt::format("{} is not a text", key));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"public_key", &rec.PublicKey}, {"organization_id", &rec.OrganizationID},
                            {"organization_name", &rec.OrganizationName}, {"device_name", &rec.DeviceName},
                            {"tunnel_address", &rec.TunnelAddress}}) {
    if (auto r = str(key, *field); !r) return Fail(r.error());
  }
  std::string since;
  if (auto r = str("since", since); !r) return Fail(r.error());
  // Without a time, Since keeps its default. The connect loop takes a zero time as unset and
  // reports the current time instead.
  if (!since.empty()) {
    auto t = ParseRFC3339(since);
    if (!t) return Fail(t.error());
    rec.Since = *t;
  }
  // The key ties a record to a device: Forget, Note and Of compare it before they use the record.
  if (rec.PublicKey.empty()) return Fail("the record has no public key");
  return rec;
}

ApprovalStore::ApprovalStore(std::string dir, Clock* clock)
    : path_(dir + "/" + kRecordFile), clock_(clock ? *clock : SystemClock::Get()) {}

// The caller holds approvalLock(). A missing, unreadable or malformed file all give nullopt, so
// Note then starts a new record with a new Since.
std::optional<AwaitingApproval> ApprovalStore::readLocked() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) logging::Debug("could not read the approval record: {}", Error::FromErrno(errno, "open"));
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  // Declared outside the loop because its last value tells a read error (negative) from the end of
  // the file. The loop also stops once about 64 KiB is held, which bounds memory whatever the
  // file's size.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 16)) text.append(buf, static_cast<size_t>(n));
  // Saved before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (n < 0) {
    logging::Debug("could not read the approval record: {}", Error::FromErrno(e, "read"));
    return std::nullopt;
  }
  auto rec = DecodeAwaitingApproval(text);
  if (!rec) {
    logging::Debug("ignoring an unreadable approval record: {}", rec.error());
    return std::nullopt;
  }
  return *rec;
}

// The caller holds approvalLock(). A failure is only logged, so Note still returns its record when
// nothing could be saved.
void ApprovalStore::writeLocked(const AwaitingApproval& rec) {
  const std::string text = EncodeAwaitingApproval(rec);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    logging::Warn("could not save the approval record: {}", Error::FromErrno(errno, "open"));
    return;
  }
  // A file made earlier with wider bits gets 0600 as well.
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  // One write may accept only part of the text; the offset carries on from there, and an
  // interrupted call is repeated from the same offset.
  while (off < text.size()) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      logging::Warn("could not save the approval record: {}", Error::FromErrno(errno, "write"));
      break;
    }
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

void ApprovalStore::removeLocked() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    logging::Debug("could not remove the approval record: {}", Error::FromErrno(errno, "remove"));
  }
}

std::optional<AwaitingApproval> ApprovalStore::Read() {
  std::lock_guard l(approvalLock());
  return readLocked();
}

// Removes the record only if it belongs to this key, so a record left by another key survives. The
// check and the removal share one lock, so no other store can replace the record between them.
void ApprovalStore::Forget(const std::string& publicKey) {
  std::lock_guard l(approvalLock());
  auto rec = readLocked();
  if (rec && rec->PublicKey == publicKey) removeLocked();
}

AwaitingApproval ApprovalStore::Note(const std::string& publicKey, const pb::DeviceConfig* deviceConfig,
                                     const NameLookup& lookup) {
  // No configuration, or one that is not waiting, ends the wait: the record for this key goes and
  // the caller gets an empty one.
  if (deviceConfig == nullptr || !deviceConfig->awaiting_approval()) {
    Forget(publicKey);
    return {};
  }
  // This first read only decides whether names are needed. The lock is released before the lookup,
  // which may be slow or may itself use a store.
  std::optional<AwaitingApproval> stored;
  {
    std::lock_guard l(approvalLock());
    stored = readLocked();
  }
  std::optional<Names> names;
  // An empty organization name marks the names as still unknown, so a lookup that found none is
  // tried again next time. The connect loop makes the same test before it fetches names; keep the
  // two in step.
  if ((!stored || stored->PublicKey != publicKey || stored->OrganizationName.empty()) && lookup) names = lookup();

  std::lock_guard l(approvalLock());
  // Another thread may have changed the record during the lookup, so the result is built from a
  // fresh read.
  stored = readLocked();
  AwaitingApproval rec;
  if (stored && stored->PublicKey == publicKey) {
    // Keeping the stored record preserves Since: repeated logins with one key still report when
    // the wait began. Only a different key or a lost record restarts it.
    rec = *stored;
  } else {
    rec.PublicKey = publicKey;
    rec.Since = clock_.WallNow();
  }
  rec.TunnelAddress = deviceConfig->tunnel_address();
  if (names && rec.OrganizationName.empty()) {
    rec.OrganizationID = names->OrganizationID;
    rec.OrganizationName = names->OrganizationName;
    rec.DeviceName = names->DeviceName;
  }
  writeLocked(rec);
  return rec;
}

std::optional<AwaitingApproval> ApprovalStore::Of(std::string_view privateKey) {
  const std::string pub = DevicePublicKey(privateKey);
  if (pub.empty()) return std::nullopt;
  auto rec = Read();
  if (!rec || rec->PublicKey != pub) return std::nullopt;
  return rec;
}

std::optional<Rejection> RejectionOf(const Error& err) {
  auto r = refusal::DeviceRejectedRefusal(err);
  if (!r) return std::nullopt;
  return Rejection{r->Get("organization_name"), r->Get("rejection_reason")};
}

// Gathering both errors lets callers match ErrDeviceRejected and still find the control plane's
// own error. The connect loop relies on that mark to tell a rejection from a refused sign-in,
// which ends in a different status.
Error DeviceRejected(ApprovalStore& store, const std::string& publicKey, const Error& err) {
  store.Forget(publicKey);
  return Error::Gathered({ErrDeviceRejected, err}, fmt::format("{}: {}", ErrDeviceRejected.Message(), err.Message()));
}

// Gives an empty string for a key that does not parse; Of checks for that before comparing.
std::string DevicePublicKey(std::string_view privateKey) {
  auto k = cryptobox::ParseKey(privateKey);
  if (!k) return "";
  return cryptobox::KeyToBase64(cryptobox::PublicKey(*k));
}

namespace {

// Decodes UTF-8; a byte that does not start a valid sequence is one code
// point of its own (-1).
std::vector<int32_t> CodePoints(std::string_view s) {
  std::vector<int32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length, and 0 marks a byte that cannot start a sequence.
    // For C3 A9 the length is 2, the lead leaves 3, and the next byte makes it 0xE9.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    int32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    // Checked before the loop so that a sequence cut off by the end of the text is never read past
    // it.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Rejects values written with more bytes than needed, surrogates, and values above 0x10FFFF.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
               (cp >= 0xd800 && cp <= 0xdfff))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(-1);
      // Advances one byte only, so the rest is examined afresh: a trailing E2 82 counts as two
      // invalid code points.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

bool IsSpace(int32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

// Counts code points as they stand after line breaks and controls become spaces and both ends are
// trimmed. " a\r\nb " becomes five code points and gives 3; a blank note gives 0.
size_t ApprovalNoteLength(std::string_view note) {
  std::vector<int32_t> cps;
  for (int32_t c : CodePoints(note)) {
    if (c == '\n' && !cps.empty() && cps.back() == '\r') {
      // Turning the '\r' into a space at once means it absorbs a single '\n': "\r\n\n" counts as
      // two.
      cps.back() = ' ';
      continue;
    }
    cps.push_back(c);
  }
  for (int32_t& c : cps) {
    // The lower bound leaves -1 alone, so an invalid byte still counts as one and is not trimmed
    // as space.
    if ((c >= 0 && c <= 0x1f) || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) c = ' ';
  }
  size_t b = 0, e = cps.size();
  while (b < e && IsSpace(cps[b])) ++b;
  while (e > b && IsSpace(cps[e - 1])) --e;
  return e - b;
}

Result<std::string> CanonicalUUID(std::string_view text) {
  std::string_view s = text;
  // 45 is the nine-character prefix plus the 36 of the dashed form. A prefix in mixed case is not
  // stripped and fails on its length.
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s = s.substr(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Catches both a missing dash at a fixed position and a dash anywhere else, which leaves
      // exactly 32 characters.
      if (dash != (s[i] == '-')) return Fail(fmt::format("invalid UUID format: {}", Quote(text)));
      if (!dash) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return Fail(fmt::format("invalid UUID length: {}", text.size()));
  }
  // Both accepted forms arrive here with 32 characters, so the slices below are in range.
  // Lowercasing gives every spelling of one UUID the same text.
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Fail(fmt::format("invalid UUID format: {}", Quote(text)));
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace vl::engine
