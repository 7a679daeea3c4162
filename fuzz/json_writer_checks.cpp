// The checks of the JSON writer's fuzz target: the layout byte by byte, and one reading of both
// outputs with nlohmann::json against the values they were written from.
#include "json_writer_checks.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/hex.h"

namespace jsonwritercheck {
namespace {

using fuzzcheck::require;
using Json = nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// The text as a strict UTF-8 reader sees it: each byte that does not start
/// a shortest-form sequence of a scalar value becomes U+FFFD on its own.
std::string replaceInvalidBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (lead < 0x80) {
      length = 1;
      codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      codePoint = lead & 0x07;
    }
    bool valid = length > 0 && at + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      valid = (next & 0xC0) == 0x80;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (valid) {
      static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = codePoint >= kShortest[length] && codePoint <= 0x10FFFF &&
              !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
    }
    if (valid) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out.append(kReplacement);
      ++at;
    }
  }
  return out;
}

/// One thing the JSON reader reports: its kind and, for keys, texts and
/// numbers, its value.
struct Event {
  std::string_view kind;
  std::string value;
};

/// Compares what the JSON reader sees, event by event, with the events
/// expected, so that duplicate keys and the order of members count too.
class EventChecker : public nlohmann::json_sax<Json> {
 public:
  explicit EventChecker(const std::vector<Event>& expected) : expected_(expected) {}

  /// The reader reported no error and every expected event came.
  bool readAll() const { return !failed_ && next_ == expected_.size(); }

  bool null() override { return see("null"); }
  bool boolean(bool value) override { return see(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    return see("number", std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return see("number", std::to_string(value));
  }
  bool number_float(number_float_t, const string_t& text) override { return see("float", text); }
  bool string(string_t& value) override { return see("string", value); }
  bool binary(binary_t&) override { return see("binary"); }
  bool start_object(std::size_t) override { return see("{"); }
  bool key(string_t& value) override { return see("key", value); }
  bool end_object() override { return see("}"); }
  bool start_array(std::size_t) override { return see("["); }
  bool end_array() override { return see("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

 private:
  bool see(std::string_view kind, std::string_view value = {}) {
    require(next_ < expected_.size() && expected_[next_].kind == kind &&
                expected_[next_].value == value,
            "the JSON reads back to the record's values and the literal to its text");
    ++next_;
    return true;
  }

  const std::vector<Event>& expected_;
  std::size_t next_ = 0;
  bool failed_ = false;
};

/// What reading "[JSON,LITERAL]" reports when both outputs are right.
std::vector<Event> expectedEvents(const configloader::TessaralWebDavUploaderConfig& conf,
                                  std::string_view text) {
  std::vector<Event> events = {{"[", ""}, {"{", ""}};
  const auto member = [&](std::string_view key, std::string_view value) {
    events.push_back({"key", std::string(key)});
    events.push_back({"string", replaceInvalidBytes(value)});
  };
  member("instance", conf.InstanceLink);
  member("username", conf.Username);
  member("mail", conf.Mail);
  member("token", conf.WebDavAuthToken);
  events.push_back({"key", "institution_id"});
  events.push_back({"number", std::to_string(conf.InstitutionId)});
  member("parser", conf.Parser);
  member("metadata_folder", conf.MetadataFolder);
  member("media_folder", conf.MediaFolder);
  events.push_back({"key", "visible"});
  events.push_back({conf.PublishOnImport ? "true" : "false", ""});
  events.push_back({"key", "settings"});
  if (!conf.Settings) {
    events.push_back({"null", ""});
  } else {
    events.push_back({"{", ""});
    for (const auto& [name, value] : *conf.Settings) {
      events.push_back({"key", replaceInvalidBytes(name)});
      events.push_back({"string", replaceInvalidBytes(value)});
    }
    events.push_back({"}", ""});
  }
  events.push_back({"}", ""});
  events.push_back({"string", replaceInvalidBytes(text)});
  events.push_back({"]", ""});
  return events;
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

/// Code points the writer spells as \uXXXX: control bytes without a short
/// escape, the three HTML-special characters, the two line separators, and
/// U+FFFD for invalid bytes.
bool isUnicodeEscaped(unsigned codePoint) {
  if (codePoint < 0x20) {
    return std::string_view("\b\f\n\r\t").find(static_cast<char>(codePoint)) ==
           std::string_view::npos;
  }
  return codePoint == '<' || codePoint == '>' || codePoint == '&' || codePoint == 0x2028 ||
         codePoint == 0x2029 || codePoint == 0xFFFD;
}

/// Checks the layout byte by byte: no white space between tokens, and
/// inside strings only the escapes the writer documents.
void requireLayout(std::string_view json) {
  require(json.find_first_of("<>&") == std::string_view::npos, "no raw <, > or &");
  require(json.find("\xE2\x80\xA8") == std::string_view::npos &&
              json.find("\xE2\x80\xA9") == std::string_view::npos,
          "no raw U+2028 or U+2029");
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!inString) {
      require(std::string_view(" \t\r\n").find(c) == std::string_view::npos,
              "no white space between tokens");
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') {
      continue;
    }
    require(i + 1 < json.size(), "an escape is complete");
    const char kind = json[++i];
    require(std::string_view("\"\\bfnrtu").find(kind) != std::string_view::npos,
            "only the documented escapes (\"/\" is not escaped)");
    if (kind != 'u') {
      continue;
    }
    require(i + 4 < json.size() && isLowerHex(json[i + 1]) && isLowerHex(json[i + 2]) &&
                isLowerHex(json[i + 3]) && isLowerHex(json[i + 4]),
            "\\u is followed by four lower-case hex digits");
    unsigned codePoint = 0;
    for (const char digit : json.substr(i + 1, 4)) {
      codePoint = codePoint * 16 + static_cast<unsigned>(platform::hexDigitValue(digit));
    }
    require(isUnicodeEscaped(codePoint), "\\u escapes only what the writer documents");
    i += 4;
  }
  require(!json.ends_with('\n'), "no line break at the end");
}

}  // namespace

void requireOutputs(const configloader::TessaralWebDavUploaderConfig& conf, std::string_view json,
                    std::string_view text, std::string_view literal) {
  requireLayout(json);
  requireLayout(literal);
  require(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"',
          "a string literal is one JSON string");
  // Both outputs in one array, read once: each must end where the array
  // expects, so neither can make up for a fault of the other.
  std::string both;
  both.reserve(json.size() + literal.size() + 3);
  both.append("[").append(json).append(",").append(literal).append("]");
  const std::vector<Event> expected = expectedEvents(conf, text);
  EventChecker checker(expected);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(both, &checker);
  } catch (const std::exception&) {
    parsed = false;
  }
  require(parsed && checker.readAll(), "the output and the string literal are valid JSON");
}

}  // namespace jsonwritercheck
