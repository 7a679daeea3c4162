// The record's JSON form, written by hand to the file's exact layout.
#include "configloader/json_writer.h"

#include <cstddef>

#include "platform/hex.h"
#include "platform/utf8.h"

namespace configloader {

using platform::kLowerHexDigits;
using platform::utf8SequenceLength;

namespace {

void appendUnicodeEscape(std::string& out, unsigned codePoint) {
  out += "\\u";
  out += kLowerHexDigits[(codePoint >> 12) & 0xF];
  out += kLowerHexDigits[(codePoint >> 8) & 0xF];
  out += kLowerHexDigits[(codePoint >> 4) & 0xF];
  out += kLowerHexDigits[codePoint & 0xF];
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

/// Appends a member whose value is already JSON (a number, true or false).
void appendLiteralMember(std::string& out, std::string_view key, std::string_view json) {
  appendKey(out, key);
  out += json;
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
    const std::size_t length = utf8SequenceLength(text.substr(at));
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
  appendLiteralMember(out, "institution_id", std::to_string(conf.InstitutionId));
  appendStringMember(out, "parser", conf.Parser);
  appendStringMember(out, "metadata_folder", conf.MetadataFolder);
  appendStringMember(out, "media_folder", conf.MediaFolder);
  appendLiteralMember(out, "visible", conf.PublishOnImport ? "true" : "false");
  appendKey(out, "settings");
  appendSettings(out, conf.Settings);
  out += '}';
  return out;
}

}  // namespace configloader
