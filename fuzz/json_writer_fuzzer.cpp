// encodeConfig writes valid, compact JSON that reads back to the record's
// values, with each byte that is not valid UTF-8 read back as U+FFFD, and it
// never writes "<", ">", "&", U+2028 or U+2029 as they are.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "configloader/configloader.h"
#include "configloader/json_writer.h"
#include "fuzz_check.h"
#include "platform/hex.h"

namespace {

using fuzzcheck::require;
using Json = nlohmann::json;

constexpr std::size_t kMaxSettings = 8;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// The text as a strict UTF-8 reader sees it: each byte that does not start
/// a shortest-form sequence of a scalar value becomes U+FFFD on its own.
std::string replaceInvalidBytes(std::string_view text) {
  std::string out;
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

/// Records what the JSON reader sees, one entry per event, so that duplicate
/// keys and the order of members are compared too.
class EventRecorder : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> events;
  bool failed = false;

  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    return add("number " + std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return add("number " + std::to_string(value));
  }
  bool number_float(number_float_t, const string_t& text) override { return add("float " + text); }
  bool string(string_t& value) override { return add("string " + value); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& value) override { return add("key " + value); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    return false;
  }

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

std::vector<std::string> expectedEvents(const configloader::TessaralWebDavUploaderConfig& conf) {
  std::vector<std::string> events = {"{"};
  const auto text = [&](std::string_view key, std::string_view value) {
    events.push_back("key " + std::string(key));
    events.push_back("string " + replaceInvalidBytes(value));
  };
  text("instance", conf.InstanceLink);
  text("username", conf.Username);
  text("mail", conf.Mail);
  text("token", conf.WebDavAuthToken);
  events.push_back("key institution_id");
  events.push_back("number " + std::to_string(conf.InstitutionId));
  text("parser", conf.Parser);
  text("metadata_folder", conf.MetadataFolder);
  text("media_folder", conf.MediaFolder);
  events.push_back("key visible");
  events.push_back(conf.PublishOnImport ? "true" : "false");
  events.push_back("key settings");
  if (!conf.Settings) {
    events.push_back("null");
  } else {
    events.push_back("{");
    for (const auto& [name, value] : *conf.Settings) {
      events.push_back("key " + replaceInvalidBytes(name));
      events.push_back("string " + replaceInvalidBytes(value));
    }
    events.push_back("}");
  }
  events.push_back("}");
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

configloader::TessaralWebDavUploaderConfig recordFrom(FuzzedDataProvider& provider) {
  configloader::TessaralWebDavUploaderConfig conf;
  conf.InstanceLink = provider.ConsumeRandomLengthString();
  conf.Username = provider.ConsumeRandomLengthString();
  conf.Mail = provider.ConsumeRandomLengthString();
  conf.WebDavAuthToken = provider.ConsumeRandomLengthString();
  conf.InstitutionId = provider.ConsumeIntegral<std::int64_t>();
  conf.Parser = provider.ConsumeRandomLengthString();
  conf.MetadataFolder = provider.ConsumeRandomLengthString();
  conf.MediaFolder = provider.ConsumeRandomLengthString();
  conf.PublishOnImport = provider.ConsumeBool();
  if (provider.ConsumeBool()) {
    std::map<std::string, std::string> settings;
    const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, kMaxSettings);
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = provider.ConsumeRandomLengthString();
      settings[std::move(name)] = provider.ConsumeRandomLengthString();
    }
    conf.Settings = std::move(settings);
  }
  return conf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  FuzzedDataProvider provider(data, size);
  const configloader::TessaralWebDavUploaderConfig conf = recordFrom(provider);
  const std::string json = configloader::encodeConfig(conf);

  requireLayout(json);
  EventRecorder recorder;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json, &recorder);
  } catch (const std::exception&) {
    parsed = false;
  }
  require(parsed && !recorder.failed, "the output is valid JSON");
  require(recorder.events == expectedEvents(conf), "the JSON reads back to the record's values");

  // The string writer alone, on the whole remaining input as one text.
  std::string literal;
  configloader::appendJsonString(literal,
                                 std::string_view(reinterpret_cast<const char*>(data), size));
  requireLayout(literal);
  try {
    const Json value = Json::parse(literal);
    require(value.is_string(), "a string literal reads back as a string");
    require(value.get<std::string>() ==
                replaceInvalidBytes(std::string_view(reinterpret_cast<const char*>(data), size)),
            "a string literal reads back to the text, invalid bytes as U+FFFD");
  } catch (const std::exception&) {
    fuzzcheck::fail("a string literal is valid JSON");
  }
  return 0;
}
