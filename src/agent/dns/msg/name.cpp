// Names: presentation text <-> wire labels, and reading a possibly
// compressed name out of a message.
#include "agent/dns/msg/detail.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/core/text.h"

namespace vl::dns::msg {
namespace detail {

namespace {

// True for controls, space, DEL and bytes above 0x7e, which are written as \DDD. The dot and the
// backslash are printable and need the shorter escape, so callers test for them separately.
bool needsEscape(uint8_t c) { return c < 0x21 || c > 0x7e; }

Error nameError(std::string_view what, std::string_view name) {
  return Error::Wrapping(fmt::format("{} in name {}", what, vl::Quote(name)), ErrMessage);
}

}  // namespace

// Adds the closing dot itself, so repeated calls build a fully qualified name. The bytes 'b', '.',
// 0 become "b\.\000.".
void AppendLabelText(std::string& out, const uint8_t* p, size_t n) {
  // Plain text goes in one piece.
  if (std::none_of(p, p + n, [](uint8_t c) { return c == '.' || c == '\\' || needsEscape(c); })) {
    out.append(reinterpret_cast<const char*>(p), n);
    out += '.';
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (needsEscape(c)) {
      // Padded to three digits because the parser reads exactly three: byte 1 followed by the
      // character '5' gives "\0015", which reads back as the same two bytes.
      out += fmt::format("\\{:03d}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '.';
}

// Splits text into unescaped labels and adds up their wire length on the way: "a\.b.c." gives
// "a.b" and "c", and 1 + 4 + 2 = 7 bytes. The root succeeds with no labels. After a failure out
// may hold the labels read so far, so use it only on success.
Result<void> EncodeName(std::string_view name, Labels& out) {
  out.clear();
  if (name.empty()) return Fail(Error::Wrapping("empty name", ErrMessage));
  if (name == ".") return {};
  std::string label;
  size_t wireLen = 1;  // the root's zero byte
  // True only when the last thing read was an unescaped dot. This is how "a.b" and "a\." are told
  // from names that are complete.
  bool closed = false;
  for (size_t i = 0; i < name.size(); ++i) {
    closed = false;
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Fail(nameError("dangling escape", name));
      const char d = name[i + 1];
      if (d >= '0' && d <= '9') {
        if (i + 3 >= name.size()) return Fail(nameError("short decimal escape", name));
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          const char e = name[i + k];
          if (e < '0' || e > '9') return Fail(nameError("bad decimal escape", name));
          v = v * 10 + (e - '0');
        }
        // Three digits can reach 999, but a label byte ends at 255, so "\256" is refused.
        if (v > 255) return Fail(nameError("bad decimal escape", name));
        label += static_cast<char>(v);
        i += 3;
      } else {
        label += d;
        i += 1;
      }
      // Skips the dot handling below, so an escaped dot joins the label instead of ending it.
      continue;
    }
    if (c == '.') {
      if (label.empty()) return Fail(nameError("empty label", name));
      if (label.size() > kMaxLabelLen) return Fail(nameError("label longer than 63 bytes", name));
      wireLen += 1 + label.size();
      out.push_back(std::move(label));
      // A moved-from string has no promised content; clearing it makes the next label start empty.
      label.clear();
      closed = true;
      continue;
    }
    // A run of plain bytes up to the next dot or escape, at once.
    const size_t end = std::min(name.find_first_of(".\\", i), name.size());
    label.append(name.data() + i, end - i);
    // The loop's own increment then lands on the dot, the escape or the end of the text.
    i = end - 1;
  }
  if (!closed) return Fail(nameError("not fully qualified", name));
  if (wireLen > kMaxNameWireLen) return Fail(nameError("longer than 255 bytes", name));
  return {};
}

// Follows pointers to build the text, but returns the offset just after the name where it began: a
// name that is only a pointer at 40 returns 42, wherever it leads. On failure out may hold part of
// the name.
Result<size_t> ReadName(std::span<const uint8_t> wire, size_t off, std::string& out) {
  out.clear();
  size_t pos = off;
  size_t runStart = off;  // a pointer must point before the run it ends
  std::optional<size_t> after;
  size_t wireLen = 0;
  for (;;) {
    if (pos >= wire.size()) return Fail(Error::Wrapping("name runs past the end", ErrMessage));
    const uint8_t len = wire[pos];
    switch (len & 0xC0) {
      case 0x00: {
        if (len == 0) {
          if (!after) after = pos + 1;
          // The root name. Appended rather than assigned: at -O2 g++ 12 reports a false
          // -Wrestrict for `out = "."`.
          if (out.empty()) out.push_back('.');
          return *after;
        }
        if (pos + 1 + len > wire.size()) return Fail(Error::Wrapping("label runs past the end", ErrMessage));
        wireLen += 1 + len;
        // The extra 1 is the root byte still to come. Checking at each label also bounds the text
        // built from a hostile chain of pointers.
        if (wireLen + 1 > kMaxNameWireLen) return Fail(Error::Wrapping("name longer than 255 bytes", ErrMessage));
        AppendLabelText(out, wire.data() + pos + 1, len);
        pos += 1 + len;
        break;
      }
      case 0xC0: {
        if (pos + 1 >= wire.size()) return Fail(Error::Wrapping("pointer runs past the end", ErrMessage));
        // The low six bits of the first byte and all of the second form a 14-bit offset: 0xC0 0x11
        // is 17.
        const size_t target = (size_t{len & 0x3Fu} << 8) | wire[pos + 1];
        // Each jump must land before the start of the current run, so runStart falls every time
        // and the loop has to end. A name at 12 reading "1 a C0 0C" leads to 12 again and stops
        // here.
        if (target >= runStart) return Fail(Error::Wrapping("compression pointer does not point back", ErrMessage));
        if (!after) after = pos + 2;
        runStart = target;
        pos = target;
        break;
      }
      default:
        return Fail(Error::Wrapping("unknown label type", ErrMessage));
    }
  }
}

}  // namespace detail

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // The final dot counts unless an odd number of backslashes precede it.
  size_t slashes = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

// A name that ends in an escaped dot still gets a real one: "a\." becomes "a\..". Empty text
// becomes the root.
std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  return std::string(name) + ".";
}

std::string ToLower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasUpper(std::string_view name) {
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// Compares the text, ignoring ASCII case only. Two spellings of one label, such as "a." and
// "\097.", count as different.
bool EqualNames(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int CountLabels(std::string_view name) {
  detail::Labels labels;
  if (detail::EncodeName(Fqdn(name), labels)) return static_cast<int>(labels.size());
  // Not a writable name: count unescaped dots.
  int n = 0;
  // An escape hides the character after it, so an escaped dot is not counted. "a..b." cannot be
  // encoded and gives 3 here.
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\') {
      ++i;
    } else if (name[i] == '.') {
      ++n;
    }
  }
  return name == "." ? 0 : n;
}

// Takes the name as it stands, so one without its final dot fails, whereas CountLabels adds the
// dot first.
Result<void> ValidateName(std::string_view name) {
  detail::Labels labels;
  return detail::EncodeName(name, labels);
}

}  // namespace vl::dns::msg
