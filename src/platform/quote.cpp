// Outside bytes made safe for an error line.
#include "platform/quote.h"

#include "platform/hex.h"

namespace platform {

namespace {

void appendEscaped(std::string& out, std::string_view bytes, bool quoted) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool printable = byte >= 0x20 && byte < 0x7F && byte != '\\';
    const bool plain = printable && !(quoted && (byte == ' ' || byte == '"'));
    if (plain) {
      out += c;
    } else {
      out += "\\x";
      appendHexByte(out, byte);
    }
  }
}

}  // namespace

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
