// The record's JSON form, written by hand to the file's exact layout.
#include "configloader/json_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/ascii.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace configloader {

namespace {

using Settings = std::optional<std::map<std::string, std::string>>;

void appendUnicodeEscape(std::string& out, unsigned codePoint) {
  out += "\\u";
  platform::appendHexByte(out, static_cast<unsigned char>(codePoint >> 8),
                          platform::kLowerHexDigits);
  platform::appendHexByte(out, static_cast<unsigned char>(codePoint), platform::kLowerHexDigits);
}

void appendAsciiByte(std::string& out, char c) {
  static constexpr std::string_view kShortEscaped = "\"\\\b\f\n\r\t";
  static constexpr std::string_view kShortEscapes = "\"\\bfnrt";
  if (const std::size_t i = kShortEscaped.find(c); i != std::string_view::npos) {
    out += '\\';
    out += kShortEscapes[i];
  } else if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
    appendUnicodeEscape(out, static_cast<unsigned char>(c));
  } else {
    out += c;
  }
}

void appendValue(std::string& out, std::string_view text) {
  appendJsonString(out, text);
}
void appendValue(std::string& out, std::int64_t number) {
  out += std::to_string(number);
}
void appendValue(std::string& out, bool flag) {
  out += flag ? "true" : "false";
}
void appendValue(std::string& out, const Settings& settings);

/// Appends `"key":value`, after a comma unless it opens its object.
template <typename T>
void appendMember(std::string& out, std::string_view key, const T& value) {
  if (out.back() != '{') {
    out += ',';
  }
  appendJsonString(out, key);
  out += ':';
  appendValue(out, value);
}

void appendValue(std::string& out, const Settings& settings) {
  if (!settings) {
    out += "null";
    return;
  }
  out += '{';
  // std::map orders its keys by unsigned byte comparison already.
  for (const auto& [name, value] : *settings) {
    appendMember(out, name, value);
  }
  out += '}';
}

}  // namespace

// From a byte of 0x80 or more, a whole well-formed UTF-8 sequence is copied
// (U+2028 and U+2029 escaped); a byte that does not start one is written as
// \ufffd and the next byte is looked at afresh, so each byte of an ill-formed
// or cut-off sequence yields its own \ufffd.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t length = 0;  // of the sequence at `at`; 0 for a single byte
  for (std::size_t at = 0; at < text.size(); at += std::max<std::size_t>(length, 1)) {
    length = platform::utf8SequenceLength(text.substr(at));
    const std::string_view sequence = text.substr(at, length);
    if (platform::isAscii(text[at])) {
      appendAsciiByte(out, text[at]);
    } else if (length == 0) {
      appendUnicodeEscape(out, 0xFFFD);
    } else if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
      appendUnicodeEscape(out, sequence == "\xE2\x80\xA8" ? 0x2028 : 0x2029);
    } else {
      out += sequence;
    }
  }
  out += '"';
}

std::string encodeConfig(const TessaralWebDavUploaderConfig& conf) {
  std::string out = "{";
  appendMember(out, "instance", conf.InstanceLink);
  appendMember(out, "username", conf.Username);
  appendMember(out, "mail", conf.Mail);
  appendMember(out, "token", conf.WebDavAuthToken);
  appendMember(out, "institution_id", conf.InstitutionId);
  appendMember(out, "parser", conf.Parser);
  appendMember(out, "metadata_folder", conf.MetadataFolder);
  appendMember(out, "media_folder", conf.MediaFolder);
  appendMember(out, "visible", conf.PublishOnImport);
  appendMember(out, "settings", conf.Settings);
  out += '}';
  return out;
}

}  // namespace configloader
