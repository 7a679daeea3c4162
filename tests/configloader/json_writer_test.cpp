// Tests of the record's JSON form.
#include "configloader/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace configloader {
namespace {

// The output starts empty, so the result is the complete literal, with the surrounding quotes that
// appendJsonString adds.
std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// Each field set here differs from its default, so a key that is dropped or filled from the wrong
// field shows in the comparison. Settings stays unset on purpose and stands for the null case.
TessaralWebDavUploaderConfig fullRecord() {
  TessaralWebDavUploaderConfig conf;
  conf.InstanceLink = "https://rhineland.tessaral.org";
  conf.Username = "anna";
  conf.Mail = "Anna Schmidt <anna@museum.example>";
  conf.WebDavAuthToken = "t0k3n/xyz";
  conf.InstitutionId = 42;
  conf.Parser = "csvxml";
  conf.MetadataFolder = "/srv/export/metadata";
  conf.MediaFolder = "/srv/export/media";
  conf.PublishOnImport = true;
  return conf;
}

// Comparing the whole text fixes key names, order and the lack of white space at once. The key
// names do not follow the field names: PublishOnImport, for instance, is written as "visible".
TEST(EncodeConfig, WritesTheTenKeysInOrderCompactly) {
  EXPECT_EQ(
      "{\"instance\":\"https://rhineland.tessaral.org\",\"username\":\"anna\","
      "\"mail\":\"Anna Schmidt \\u003canna@museum.example\\u003e\",\"token\":\"t0k3n/xyz\","
      "\"institution_id\":42,\"parser\":\"csvxml\",\"metadata_folder\":\"/srv/export/metadata\","
      "\"media_folder\":\"/srv/export/media\",\"visible\":true,\"settings\":null}",
      encodeConfig(fullRecord()));
}

// Unset fields are still written, with "", 0, false or null, so a reader can count on finding all
// ten keys.
TEST(EncodeConfig, FreshRecord) {
  EXPECT_EQ(
      "{\"instance\":\"\",\"username\":\"\",\"mail\":\"\",\"token\":\"\",\"institution_id\":0,"
      "\"parser\":\"\",\"metadata_folder\":\"\",\"media_folder\":\"\",\"visible\":false,"
      "\"settings\":null}",
      encodeConfig(TessaralWebDavUploaderConfig{}));
}

TEST(EncodeConfig, InstitutionIdIsPlainDecimal) {
  struct Case {
    const char* name;
    std::int64_t id;
    const char* expected;
  };
  // The two extremes guard the conversion. The smallest value has no positive counterpart in 64
  // bits, so code that negated it before printing the digits would overflow.
  const Case cases[] = {
      {"positive", 1234567, "1234567"},
      {"negative", -5, "-5"},
      {"largest", INT64_MAX, "9223372036854775807"},
      {"smallest", INT64_MIN, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TessaralWebDavUploaderConfig conf;
    conf.InstitutionId = c.id;
    const std::string json = encodeConfig(conf);
    // The comma after the number belongs to the search: without it, "-5" would also be found in
    // "-57". It relies on another key following institution_id.
    EXPECT_NE(std::string::npos, json.find(std::string("\"institution_id\":") + c.expected + ","))
        << json;
  }
}

TEST(EncodeConfig, Settings) {
  using Settings = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // An absent map and an empty one must stay distinguishable in the output: nullopt gives null,
    // an empty map gives {}.
    std::optional<Settings> settings;
    const char* expectedTail;
  };
  // The keys come out in the map's order, which compares bytes as unsigned: "B" is 0x42, "b" is
  // 0x62 and "ä" begins with 0xc3, so it comes last.
  const Case cases[] = {
      {"absent", std::nullopt, "\"settings\":null}"},
      {"empty", Settings{}, "\"settings\":{}}"},
      {"sorted by name", Settings{{"start_at", "3"}, {"separator", ";"}},
       "\"settings\":{\"separator\":\";\",\"start_at\":\"3\"}}"},
      {"byte order, upper case first, bytes above 0x7f last",
       Settings{{"\xc3\xa4", "1"}, {"b", "2"}, {"B", "3"}},
       "\"settings\":{\"B\":\"3\",\"b\":\"2\",\"\xc3\xa4\":\"1\"}}"},
      {"names and values escaped", Settings{{"a<b", "x\"y"}},
       "\"settings\":{\"a\\u003cb\":\"x\\\"y\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TessaralWebDavUploaderConfig conf;
    conf.Settings = c.settings;
    const std::string json = encodeConfig(conf);
    const std::string tail = c.expectedTail;
    // Without this check a shorter output would make the subtraction below wrap around, and substr
    // would throw. Settings is the last key, so the tail can include the closing brace.
    ASSERT_GE(json.size(), tail.size());
    EXPECT_EQ(tail, json.substr(json.size() - tail.size()));
  }
}

TEST(EncodeConfig, UserNameWithAmpersand) {
  TessaralWebDavUploaderConfig conf;
  conf.Username = "Smith & Sons";
  EXPECT_NE(std::string::npos, encodeConfig(conf).find("\"username\":\"Smith \\u0026 Sons\""));
}

TEST(EncodeConfig, OutputIsValidJsonWithTheSameValues) {
  TessaralWebDavUploaderConfig conf = fullRecord();
  // The length is given explicitly and must match the bytes: three of the 13 belong to U+2028, the
  // others are single characters. Changing the text means counting again.
  conf.Username = std::string("a\x01<&>\xe2\x80\xa8\"\\\n\x7f/", 13);
  conf.Settings = {{{"separator", ";"}, {"start_at", "3"}}};
  // An independent parser reads the output back, and throws if it is not valid JSON. The
  // comparison is of decoded values, so this test does not care which escapes were chosen.
  const nlohmann::json parsed = nlohmann::json::parse(encodeConfig(conf));
  EXPECT_EQ(conf.Username, parsed["username"].get<std::string>());
  EXPECT_EQ(42, parsed["institution_id"].get<int>());
  EXPECT_TRUE(parsed["visible"].get<bool>());
  EXPECT_EQ("3", parsed["settings"]["start_at"].get<std::string>());
}

TEST(AppendJsonString, Escapes) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // Raw strings show the escapes as they appear in the output; ordinary ones are used where real
  // bytes are expected. U+2028 and U+2029 end in the bytes a8 and a9, so the neighbours ending in
  // a7 and aa catch a range that is one too wide. The control bytes need an explicit length, as
  // the text starts with a NUL.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"slash and delete stay", "a/b\x7f", "\"a/b\x7f\""},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes in lower-case hex", std::string("\x00\x01\x1b\x1f", 4),
       R"("\u0000\u0001\u001b\u001f")"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // The writer must pass U+202A on unchanged; it is written as escapes, not as the raw
      // character the check is about.
      // NOLINTBEGIN(misc-misleading-bidirectional)
      {"neighbours of the separators stay", "\xe2\x80\xa7\xe2\x80\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      // NOLINTEND(misc-misleading-bidirectional)
      {"two, three and four byte characters stay", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"valid replacement character stays", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"largest code point stays", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, jsonString(c.text));
  }
}

TEST(AppendJsonString, EachInvalidByteBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"lone lead byte before ascii", "\xc3z", R"("\ufffdz")"},
      {"latin-1 byte", "caf\xe9", R"("caf\ufffd")"},
      {"overlong two bytes", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four bytes", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate in utf-8", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lead byte f5", "\xf5\x80", R"("\ufffd\ufffd")"},
      {"byte ff", "\xff", R"("\ufffd")"},
      {"truncated three byte sequence at the end", "x\xe2\x82", R"("x\ufffd\ufffd")"},
      {"truncated sequence before a valid one", "\xe2\x82\xc3\xa4", "\"\\ufffd\\ufffd\xc3\xa4\""},
      {"cut four byte sequence then ascii", "\xf0\x9f\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, jsonString(c.text));
  }
}

}  // namespace
}  // namespace configloader
