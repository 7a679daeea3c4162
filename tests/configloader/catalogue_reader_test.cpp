/*
 * Checks readPlainCatalogue, a reader for one narrow shape of JSON: an array of objects with up to
 * four known keys. It returns the entries when it takes a text and an empty optional when it
 * leaves the text to the general decoder. The built-in catalogue and a set of small texts must be
 * taken with the right entries, and a second set must be declined. Declining is no verdict on the
 * text, as several of the declined ones are valid JSON.
 */
#include "configloader/catalogue_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace configloader {
namespace {

using Json = nlohmann::json;

// The size check leaves this helper before an index could run past the shorter list, but it does
// not end the calling test. The trace names the entry, since the comparisons alone would not tell
// which one differs.
void expectItems(const std::vector<ParserListItem>& expected,
                 const std::vector<ParserListItem>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(expected[i].Title, actual[i].Title);
    EXPECT_EQ(expected[i].Comment, actual[i].Comment);
    EXPECT_EQ(expected[i].Authors, actual[i].Authors);
    EXPECT_EQ(expected[i].Links, actual[i].Links);
  }
}

// The quick reader is what makes each decoding of the built-in catalogue
// cheap: it must take the whole text, to the entries nlohmann::json reads.
TEST(PlainCatalogueReader, TakesTheBuiltInCatalogueWhole) {
  const std::optional<std::vector<ParserListItem>> read = readPlainCatalogue(rawParserList);
  // Has to stop the test, because reading the value of an empty optional below is undefined.
  ASSERT_TRUE(read.has_value());
  std::vector<ParserListItem> expected;
  // The parsed document is a temporary that the loop keeps alive to its end. The entries are
  // const, and looking up a missing key in a const nlohmann object is not allowed, so each
  // built-in entry must have all four keys.
  for (const Json& entry : Json::parse(rawParserList)) {
    expected.push_back({
        .Title = entry["title"].get<std::string>(),
        .Comment = entry["comment"].get<std::string>(),
        .Authors = entry["authors"].get<std::vector<std::string>>(),
        .Links = entry["links"].get<std::vector<std::string>>(),
    });
  }
  expectItems(expected, *read);
}

TEST(PlainCatalogueReader, DecodesEveryFormOfTheStringsAndSpaceJsonAllows) {
  struct Case {
    const char* name;
    std::string_view json;
    std::vector<ParserListItem> expected;
  };
  const Case cases[] = {
      {"empty array", "[]", {}},
      {"empty entry", "[{}]", {{}}},
      {"all four keys, any order, empty lists",
       R"([{"links":[],"authors":[],"comment":"c","title":"T"}])",
       {{"T", "c", {}, {}}}},
      {"white space of all four kinds around every token",
       " \t\r\n[ {\n\t\"title\" :\r\"A\" , \"authors\" : [ \"x\" , \"y\" ] } ,{ } ]\n ",
       {{"A", "", {"x", "y"}, {}}, {}}},
      {"short escapes", R"([{"comment":"\"\\\/\b\f\n\r\t"}])", {{"", "\"\\/\b\f\n\r\t", {}, {}}}},
      {"\\u escapes of one to three bytes, either case, NUL included",
       R"([{"title":"\u0041\u00e9\u00E9\u20ac\u0000"}])",
       {{std::string("A\xc3\xa9\xc3\xa9\xe2\x82\xac\0", 9), "", {}, {}}}},
      {"surrogate pair as one character",
       R"([{"title":"\ud83d\ude00"}])",
       {{"\xf0\x9f\x98\x80", "", {}, {}}}},
      {"raw UTF-8 of two to four bytes",
       "[{\"authors\":[\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\"]}]",
       {{"", "", {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"}, {}}}},
      {"escaped key", R"([{"t\u0069tle":"LidoXml"}])", {{"LidoXml", "", {}, {}}}},
      {"DEL is plain text", "[{\"title\":\"a\x7f\"}]", {{"a\x7f", "", {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::vector<ParserListItem>> read = readPlainCatalogue(c.json);
    ASSERT_TRUE(read.has_value());
    expectItems(c.expected, *read);
    // The general reader agrees; the quick one may never decide otherwise.
    EXPECT_TRUE(Json::accept(c.json));
  }
}

TEST(PlainCatalogueReader, LeavesEveryOtherTextToTheGeneralDecoder) {
  struct Case {
    const char* name;
    std::string_view json;
  };
  // Some of these texts are valid JSON of another shape, such as an unknown or repeated key or a
  // null value; the rest break the grammar or the encoding. The raw NUL case counts its 16 bytes
  // by hand, since a view made from the bare literal would stop at the NUL and test a cut-off
  // string instead. The bytes c0 af are a two-byte form of "/", and ed a0 80 would encode the
  // surrogate U+D800.
  const Case cases[] = {
      {"empty text", ""},
      {"only space", " "},
      {"object instead of array", R"({"title":"A"})"},
      {"element that is no object", R"([1])"},
      {"other key", R"([{"version":2}])"},
      {"key given twice", R"([{"title":"A","title":"B"}])"},
      {"title that is no text", R"([{"title":7}])"},
      {"null value", R"([{"comment":null}])"},
      {"list holding a non-text", R"([{"links":["a",3]}])"},
      {"list that is text", R"([{"authors":"Ann"}])"},
      {"trailing comma in the array", R"([{},])"},
      {"trailing comma in an entry", R"([{"title":"A",}])"},
      {"missing colon", R"([{"title" "A"}])"},
      {"cut off in a string", R"([{"title":"A)"},
      {"cut off after a backslash", R"([{"title":"A\)"},
      {"cut off in a \\u escape", R"([{"title":"\u00)"},
      {"cut off after the array", "["},
      {"trailing text", "[] x"},
      {"two arrays", "[][]"},
      {"unknown escape", R"([{"title":"\a"}])"},
      {"\\u escape with a non-hex digit", R"([{"title":"\u00g0"}])"},
      {"lone high surrogate", R"([{"title":"\ud83dx"}])"},
      {"high surrogate before a non-surrogate", R"([{"title":"\ud83d\u0041"}])"},
      {"lone low surrogate", R"([{"title":"\ude00"}])"},
      {"raw line feed in a string", "[{\"title\":\"a\nb\"}]"},
      {"raw NUL in a string", std::string_view("[{\"title\":\"a\0\"}]", 16)},
      {"invalid UTF-8 byte", "[{\"title\":\"\xff\"}]"},
      {"overlong UTF-8", "[{\"title\":\"\xc0\xaf\"}]"},
      {"UTF-8 cut short before the quote", "[{\"title\":\"\xe2\x82\"}]"},
      {"encoded surrogate", "[{\"title\":\"\xed\xa0\x80\"}]"},
      {"byte order mark", "\xef\xbb\xbf[]"},
      {"single quotes", "[{'title':'A'}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing may come back, not even entries read before the bad spot: "[][]" starts with a
    // complete array and is still declined.
    EXPECT_FALSE(readPlainCatalogue(c.json).has_value());
  }
}

}  // namespace
}  // namespace configloader
