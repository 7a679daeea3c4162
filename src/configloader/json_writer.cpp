#include "configloader/json_writer.h"

#include <cstddef>

namespace configloader {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned codePoint) {
  out += "\\u";
  out += kHexDigits[(codePoint >> 12) & 0xF];
  out += kHexDigits[(codePoint >> 8) & 0xF];
  out += kHexDigits[(codePoint >> 4) & 0xF];
  out += kHexDigits[codePoint & 0xF];
}

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

/// The length of the well-formed UTF-8 sequence of two to four bytes that
/// starts at `at`, or 0 when none starts there. Only shortest forms of scalar
/// values count: overlong forms (C0, C1, E0 80..9F, F0 80..8F), UTF-16
/// surrogates (ED A0..BF), values above U+10FFFF (F4 90.., F5..FF) and
/// sequences cut short are not well formed.
std::size_t multiByteSequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char secondMin = 0x80;
  unsigned char secondMax = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    secondMin = lead == 0xE0 ? 0xA0 : 0x80;
    secondMax = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    secondMin = lead == 0xF0 ? 0x90 : 0x80;
    secondMax = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < secondMin || byte(1) > secondMax) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(byte(i))) {
      return 0;
    }
  }
  return length;
}

void appendAsciiByte(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '<':
    case '>':
    case '&':
      appendUnicodeEscape(out, static_cast<unsigned char>(c));
      return;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        appendUnicodeEscape(out, static_cast<unsigned char>(c));
      } else {
        out += c;
      }
  }
}

void appendKey(std::string& out, std::string_view key) {
  appendJsonString(out, key);
  out += ':';
}

void appendStringMember(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  appendJsonString(out, value);
  out += ',';
}

void appendSettings(std::string& out,
                    const std::optional<std::map<std::string, std::string>>& settings) {
  if (!settings) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  // std::map orders its keys by unsigned byte comparison already.
  for (const auto& [name, value] : *settings) {
    if (!first) {
      out += ',';
    }
    first = false;
    appendKey(out, name);
    appendJsonString(out, value);
  }
  out += '}';
}

}  // namespace

// Bytes below 0x80 are written as they are or escaped. From a byte of 0x80 or
// more, a whole well-formed UTF-8 sequence is copied unchanged (U+2028 and
// U+2029 escaped); a byte that does not start one is written as \ufffd and
// the next byte is looked at afresh, so each byte of an ill-formed or cut-off
// sequence yields its own \ufffd.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      appendAsciiByte(out, text[at]);
      ++at;
      continue;
    }
    const std::size_t length = multiByteSequenceLength(text, at);
    if (length == 0) {
      appendUnicodeEscape(out, 0xFFFD);
      ++at;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    if (sequence == "\xE2\x80\xA8") {
      appendUnicodeEscape(out, 0x2028);
    } else if (sequence == "\xE2\x80\xA9") {
      appendUnicodeEscape(out, 0x2029);
    } else {
      out += sequence;
    }
    at += length;
  }
  out += '"';
}

std::string encodeConfig(const TessaralWebDavUploaderConfig& conf) {
  std::string out = "{";
  appendStringMember(out, "instance", conf.InstanceLink);
  appendStringMember(out, "username", conf.Username);
  appendStringMember(out, "mail", conf.Mail);
  appendStringMember(out, "token", conf.WebDavAuthToken);
  appendKey(out, "institution_id");
  out += std::to_string(conf.InstitutionId);
  out += ',';
  appendStringMember(out, "parser", conf.Parser);
  appendStringMember(out, "metadata_folder", conf.MetadataFolder);
  appendStringMember(out, "media_folder", conf.MediaFolder);
  appendKey(out, "visible");
  out += conf.PublishOnImport ? "true" : "false";
  out += ',';
  appendKey(out, "settings");
  appendSettings(out, conf.Settings);
  out += '}';
  return out;
}

}  // namespace configloader
