// Outside bytes made safe for an error line.
#include "platform/quote.h"

#include <cstddef>
#include <cstdint>

#include "platform/hex.h"
#include "platform/utf8.h"

namespace platform {

namespace {

// The scalar value of a well-formed sequence of `length` (2 to 4) bytes.
std::uint32_t scalarValue(std::string_view sequence, std::size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  std::uint32_t value = static_cast<unsigned char>(sequence[0]) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return value;
}

bool inRange(std::uint32_t c, std::uint32_t low, std::uint32_t high) {
  return c >= low && c <= high;
}

// Characters beyond ASCII that a line must not carry raw: those that steer the
// terminal or break the line (C1 controls, line and paragraph separators), that
// reorder the text around them (the bidirectional controls), or that show
// nothing and serve no script, so that two names differing by them look alike.
// The joiners, variation selectors and other default-ignorables scripts need stay.
bool mustBeEscaped(std::uint32_t c) {
  return c < 0xA0 || c == 0x61C || c == 0x200B || c == 0x200E || c == 0x200F ||
         inRange(c, 0x2028, 0x202E) || inRange(c, 0x2061, 0x206F) || c == 0xFEFF ||
         inRange(c, 0xFFF0, 0xFFFB) || inRange(c, 0xE0000, 0xE00FF) || inRange(c, 0xE01F0, 0xE0FFF);
}

// The length of the character `rest` starts with where it is shown as it is, 0 where
// its first byte is written "\xNN"; a backslash counts as shown (see escapeBytes).
std::size_t shownLength(std::string_view rest, bool quoted) {
  const auto byte = static_cast<unsigned char>(rest[0]);
  if (byte < 0x80) {
    const bool printable = byte >= 0x20 && byte < 0x7F;
    const bool quotedApart = quoted && (byte == ' ' || byte == '"' || byte == '\\');
    return printable && !quotedApart ? 1 : 0;
  }
  if (quoted) {
    return 0;
  }
  const std::size_t length = utf8SequenceLength(rest);
  return length > 0 && !mustBeEscaped(scalarValue(rest, length)) ? length : 0;
}

bool holdsEscapedByte(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t shown = shownLength(bytes.substr(at), false);
    if (shown == 0) {
      return true;
    }
    at += shown;
  }
  return false;
}

// Whether the backslash at `at` would be read as the start of an escape:
// "x" and two hexadecimal digits (of either case) follow it.
bool readsAsEscape(std::string_view bytes, std::size_t at) {
  return at + 1 < bytes.size() && bytes[at + 1] == 'x' && percentEscapeValue(bytes, at + 1) >= 0;
}

std::string escaped(std::string_view bytes, bool quoted) {
  const bool everyBackslash = quoted || holdsEscapedByte(bytes);
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t shown = shownLength(bytes.substr(at), quoted);
    const bool escapedBackslash = bytes[at] == '\\' && (everyBackslash || readsAsEscape(bytes, at));
    if (shown > 0 && !escapedBackslash) {
      out += bytes.substr(at, shown);
      at += shown;
      continue;
    }
    out += "\\x";
    appendHexByte(out, static_cast<unsigned char>(bytes[at]));
    ++at;
  }
  return out;
}

}  // namespace

// No byte that came from a user or a server can steer the terminal, break
// the line or hide in it, and the line reads back to its bytes: "\xNN" is a
// byte, and every other backslash stands for itself.
std::string escapeBytes(std::string_view bytes) {
  return escaped(bytes, false);
}

std::string quoteBytes(std::string_view bytes) {
  return '"' + escaped(bytes, true) + '"';
}

}  // namespace platform
