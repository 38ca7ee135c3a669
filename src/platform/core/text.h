// The agent's text forms of values: quoted strings and durations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vl {

// A double-quoted string with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xhh for other control bytes, DEL and bytes that are not valid UTF-8,
// \uhhhh or \Uhhhhhhhh for other characters that are not printable.
std::string Quote(std::string_view s);
// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);
// `s` with Quote's escapes for what is not printable (C0 and C1 controls,
// DEL, other unprintable characters, bytes that are not valid UTF-8), but
// without the quotes and with " and \ left as they are: text from outside
// made safe to show on a terminal. Applying it twice changes nothing more.
std::string EscapeControls(std::string_view s);
// Whether `s` is valid UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool IsValidUTF8(std::string_view s);
// Whether `r` is a printable character (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintableRune(char32_t r);

// Durations as "1.5s", "2m0s", "1h0m0s", "500ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses duration text such as "300ms", "-1.5h" or "2h45m" (units ns, us,
// µs, ms, s, m, h). Errors read `time: invalid duration "x"`.
struct DurationParse {
  bool ok = false;
  std::chrono::nanoseconds value{0};
  std::string error;
};
DurationParse ParseDuration(std::string_view s);

// Parses the usual switch forms: 1 t T TRUE true True / 0 f F FALSE false False.
// Returns false in `ok` for anything else.
struct BoolParse {
  bool ok = false;
  bool value = false;
};
BoolParse ParseBool(std::string_view s);

}  // namespace vl
