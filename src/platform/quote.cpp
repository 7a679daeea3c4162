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

// Characters beyond ASCII that a reader cannot see or that move the text
// around it: the C1 controls, the line and paragraph separators, and the
// invisible format characters that reorder or hide text (bidirectional marks,
// embeddings, overrides and isolates, zero-width characters, the byte order
// mark, the interlinear annotation marks).
bool steersText(std::uint32_t c) {
  return c < 0xA0 || c == 0x61C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// The length of the visible character beyond ASCII that `rest` starts with,
// or 0 when it starts with no such character.
std::size_t visibleSequenceLength(std::string_view rest) {
  const std::size_t length = utf8SequenceLength(rest);
  if (length == 0 || steersText(scalarValue(rest, length))) {
    return 0;
  }
  return length;
}

void appendEscaped(std::string& out, std::string_view bytes, bool quoted) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    const bool printable = byte >= 0x20 && byte < 0x7F && byte != '\\';
    const bool plain = printable && !(quoted && (byte == ' ' || byte == '"'));
    if (plain) {
      out += bytes[at];
      continue;
    }
    const std::size_t visible = quoted ? 0 : visibleSequenceLength(bytes.substr(at));
    if (visible > 0) {
      out += bytes.substr(at, visible);
      at += visible - 1;
      continue;
    }
    out += "\\x";
    appendHexByte(out, byte);
  }
}

}  // namespace

// No byte that came from a user or a server can steer the terminal or break
// the line; C1 controls count as controls.
std::string escapeBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendEscaped(out, bytes, false);
  return out;
}

std::string quoteBytes(std::string_view bytes) {
  std::string out = "\"";
  appendEscaped(out, bytes, true);
  out += '"';
  return out;
}

}  // namespace platform
