// Tests of the parser catalogue and of the check of a parser name.
#include "configloader/ListParsers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/parser_items.h"
#include "support/result_text.h"

namespace {

// The next allocation fails, as when memory runs out, while this is set.
bool failNextAllocation = false;

}  // namespace

// Allocations of the whole test program go through here.
void* operator new(std::size_t size) {
  // The flag is cleared before the throw, so a single allocation fails. Whatever the code under
  // test allocates while it handles the exception, such as an error text, succeeds again.
  if (failNextAllocation) {
    failNextAllocation = false;
    throw std::bad_alloc();
  }
  // malloc(0) may return null although memory is left, while operator new has to return a non-null
  // pointer, so a request for 0 bytes becomes a request for 1.
  if (void* allocated = std::malloc(size == 0 ? 1 : size)) {
    return allocated;
  }
  throw std::bad_alloc();
}

// Not inlined, so that the compiler does not see free() meet what new returned.
[[gnu::noinline]] void operator delete(void* allocated) noexcept {
  std::free(allocated);
}

// The compiler may call the sized or the unsized form for the same kind of object, so both are
// replaced and both hand the block back to the malloc() family. free() needs no size.
[[gnu::noinline]] void operator delete(void* allocated, std::size_t /*size*/) noexcept {
  std::free(allocated);
}

namespace configloader {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kInvalidParser = "Invalid parser selected";
constexpr std::size_t kShippedEntries = 32;
// The size is held to a range of bytes rather than to one number, so small edits of the texts pass
// while a resource cut in half or embedded twice falls outside.
constexpr std::size_t kMinRawBytes = 28500;
constexpr std::size_t kMaxRawBytes = 29500;
constexpr std::size_t kMinCommentLines = 3;

// Goes through ListParsers(), so the ValidateParser tests work with the titles that the decoder
// yields, in the order it yields them.
std::vector<std::string> catalogueTitles() {
  std::vector<std::string> titles;
  for (const ParserListItem& parser : ListParsers()) {
    titles.push_back(parser.Title);
  }
  return titles;
}

// Compares byte for byte, so case and spaces count. The list is decoded anew on each call.
bool isCatalogueTitle(std::string_view name) {
  const std::vector<std::string> titles = catalogueTitles();
  return std::find(titles.begin(), titles.end(), name) != titles.end();
}

// A plain range check does not depend on the locale, and a byte of a UTF-8 sequence, which may be
// a negative char, is simply outside the range. std::isupper() is undefined for such negative
// values.
bool isAsciiUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isAsciiLower(char c) {
  return c >= 'a' && c <= 'z';
}

// Words of one capital and at least one small letter each, such as "LidoXml";
// runs of capitals ("LIDOXml") are not UpperCamelCase.
bool isUpperCamelCase(std::string_view title) {
  // The empty check has to come first, because front() on an empty view is undefined.
  if (title.empty() || !isAsciiUpper(title.front())) {
    return false;
  }
  for (std::size_t i = 1; i < title.size(); ++i) {
    const char c = title[i];
    if (!isAsciiLower(c) && !(isAsciiUpper(c) && isAsciiLower(title[i - 1]))) {
      return false;
    }
  }
  // Catches what the loop lets through: a capital at the very end, as in "LidoX", and a lone "L",
  // for which the loop never runs.
  return isAsciiLower(title.back());
}

// Counts line breaks plus one: "a\nb" gives 2 and an empty text gives 1. A trailing break adds a
// line, so the test of the descriptions checks for one separately.
std::size_t lineCount(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The error text is compared first, so that an unexpected refusal shows its message in the test
// output and not just an empty value.
void expectAccepted(std::string_view input, std::string_view title) {
  const Result<std::string> result = ValidateParser(input);
  EXPECT_EQ("", testsupport::errorText(result));
  EXPECT_EQ(title, testsupport::valueOrEmpty(result));
}

// The whole message is compared, so a failure of another kind, such as running out of memory, does
// not pass as a refusal.
void expectRefused(std::string_view input) {
  const Result<std::string> result = ValidateParser(input);
  EXPECT_EQ(kInvalidParser, testsupport::errorText(result));
  EXPECT_EQ("", testsupport::valueOrEmpty(result));
}

// The built-in text read on its own, without the decoder under test.
Json rawCatalogue() {
  // parse() throws on malformed JSON, which GoogleTest reports as a failure of the test that
  // called this.
  return Json::parse(rawParserList);
}

// The one check of the shipped catalogue's form: an array of 32 objects with exactly the four
// keys, typed as the entries need them, their titles 4 to 32 ASCII letters in UpperCamelCase,
// unique and in ascending byte order.
TEST(ParserCatalogueResource, HasTheShippedForm) {
  EXPECT_GE(rawParserList.size(), kMinRawBytes);
  EXPECT_LE(rawParserList.size(), kMaxRawBytes);
  const Json catalogue = rawCatalogue();
  ASSERT_TRUE(catalogue.is_array());
  ASSERT_EQ(kShippedEntries, catalogue.size());
  // Comparing sets makes the order of the keys irrelevant, while a missing key and an extra key
  // both fail.
  const std::set<std::string> expectedKeys{"authors", "comment", "links", "title"};
  // An empty text sorts before every non-empty one, so the first title passes the order check
  // without a special case.
  std::string previous;
  for (const Json& entry : catalogue) {
    // This must stop the test, because value() in the next step throws when the entry is not an
    // object.
    ASSERT_TRUE(entry.is_object());
    SCOPED_TRACE(entry.value("title", "(no title)"));
    std::set<std::string> keys;
    for (const auto& [key, value] : entry.items()) {
      keys.insert(key);
    }
    EXPECT_EQ(expectedKeys, keys);
    // An ASSERT, since get<std::string>() further down throws on a value that is not a string.
    ASSERT_TRUE(entry["title"].is_string());
    EXPECT_TRUE(entry["comment"].is_string());
    for (const char* listKey : {"authors", "links"}) {
      SCOPED_TRACE(listKey);
      ASSERT_TRUE(entry[listKey].is_array());
      for (const Json& item : entry[listKey]) {
        EXPECT_TRUE(item.is_string());
      }
    }
    const std::string title = entry["title"].get<std::string>();
    // size() counts bytes. That equals the number of letters here, because isUpperCamelCase()
    // below admits ASCII letters only.
    EXPECT_GE(title.size(), 4U);
    EXPECT_LE(title.size(), 32U);
    EXPECT_TRUE(isUpperCamelCase(title));
    // std::string compares bytes as unsigned char, as strcmp does.
    EXPECT_LT(previous, title) << "unique and in ascending byte order";
    // The comparison above is a strict less-than, so an equal neighbour fails too. As the order is
    // transitive, checking neighbours is enough to show that no title occurs twice anywhere in the
    // list.
    previous = title;
  }
}

TEST(ParserCatalogueResource, EveryEntryHasADescriptionOfSeveralLinesAndAnAuthor) {
  for (const Json& entry : rawCatalogue()) {
    SCOPED_TRACE(entry["title"].get<std::string>());
    const std::string comment = entry["comment"].get<std::string>();
    EXPECT_GE(lineCount(comment), kMinCommentLines);
    EXPECT_EQ(std::string::npos, comment.find("\n\n")) << "no empty lines inside";
    EXPECT_NE('\n', comment.back()) << "no trailing line break";
    ASSERT_FALSE(entry["authors"].empty());
    for (const Json& author : entry["authors"]) {
      EXPECT_FALSE(author.get<std::string>().empty());
    }
    // An entry may have no links at all; the loop then checks nothing, unlike the authors, of
    // which at least one is required.
    for (const Json& link : entry["links"]) {
      EXPECT_TRUE(link.get<std::string>().starts_with("https://")) << link;
    }
  }
}

// The shipped titles are already ascending, so this test would not notice a decoder that sorts.
// The "order kept" case of DecodeParserList, with Zeta before Alpha, tells the two apart.
TEST(ListParsers, ReturnsTheResourceEntriesInStoredOrder) {
  std::vector<ParserListItem> expected;
  for (const Json& entry : rawCatalogue()) {
    expected.push_back({
        .Title = entry["title"].get<std::string>(),
        .Comment = entry["comment"].get<std::string>(),
        .Authors = entry["authors"].get<std::vector<std::string>>(),
        .Links = entry["links"].get<std::vector<std::string>>(),
    });
  }
  testsupport::expectItems(expected, ListParsers());
}

TEST(ListParsers, EachCallDecodesAFreshList) {
  std::vector<ParserListItem> first = ListParsers();
  // front() and pop_back() below are undefined on an empty vector, so a wrong count has to end the
  // test here.
  ASSERT_EQ(kShippedEntries, first.size());
  const std::vector<ParserListItem> untouched = ListParsers();
  // Both a field and the length are changed, and neither change may show up in the list that the
  // next call returns.
  first.front().Title = "Changed";
  first.pop_back();
  testsupport::expectItems(untouched, ListParsers());
}

TEST(DecodeParserList, ReadsWhatItCanAndLeavesTheRestEmpty) {
  struct Case {
    const char* name;
    std::string_view json;
    std::vector<ParserListItem> expected;
  };
  // Damage is contained at three levels. A field of the wrong type costs that field alone, and a
  // list with one wrong item is dropped whole: ["Ann",3] gives no authors, not one. An element
  // that is no object still takes its place as an empty entry, so later entries keep their
  // positions. Text that is not valid JSON as a whole gives an empty list, even if a complete
  // entry came before the damage.
  const Case cases[] = {
      {"all four keys",
       R"([{"title":"LidoXml","comment":"a\nb","authors":["A","B"],"links":["https://x"]}])",
       {{"LidoXml", "a\nb", {"A", "B"}, {"https://x"}}}},
      {"other keys ignored",
       R"([{"version":2,"title":"GenericCsv","settings":{"separator":";"},"links":[]}])",
       {{"GenericCsv", "", {}, {}}}},
      {"missing keys leave fields empty",
       R"([{"comment":"only a comment"}])",
       {{"", "only a comment", {}, {}}}},
      {"wrong types leave fields empty",
       R"([{"title":7,"comment":["x"],"authors":"Ann","links":{"a":"b"}}])",
       {{"", "", {}, {}}}},
      {"null values leave fields empty",
       R"([{"title":null,"comment":null,"authors":null,"links":null}])",
       {{"", "", {}, {}}}},
      {"list holding a non-text is left empty",
       R"([{"title":"EadXml","authors":["Ann",3]}])",
       {{"EadXml", "", {}, {}}}},
      {"element that is no object gives an empty entry",
       R"([1,{"title":"MarcXml"}])",
       {{}, {"MarcXml", "", {}, {}}}},
      {"escapes decoded to UTF-8",
       R"([{"title":"Caf\u00e9","comment":"\"q\"\t"}])",
       {{"Caf\xc3\xa9", "\"q\"\t", {}, {}}}},
      {"order kept",
       R"([{"title":"Zeta"},{"title":"Alpha"}])",
       {{"Zeta", "", {}, {}}, {"Alpha", "", {}, {}}}},
      {"empty array", "[]", {}},
      {"object instead of array", R"({"title":"LidoXml"})", {}},
      {"text instead of array", R"("LidoXml")", {}},
      {"empty text", "", {}},
      {"cut off", R"([{"title":"LidoXml")", {}},
      {"trailing garbage", R"([{"title":"LidoXml"}] x)", {}},
      {"invalid UTF-8 in a string", "[{\"title\":\"\xff\"}]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::expectItems(c.expected, decodeParserList(c.json));
  }
}

TEST(ValidateParser, ReturnsEveryTitleTypedExactly) {
  const std::vector<std::string> titles = catalogueTitles();
  // Without this, an empty catalogue would let the loop run zero times and the test would pass
  // without checking anything.
  ASSERT_EQ(kShippedEntries, titles.size());
  for (const std::string& title : titles) {
    SCOPED_TRACE(title);
    expectAccepted(title, title);
  }
}

TEST(ValidateParser, DropsAnySixLeadingBytes) {
  struct Case {
    const char* name;
    std::string prefix;
  };
  // The rule counts bytes, not characters: three two-byte characters are as good as six letters.
  // The prefix that begins with NUL needs its length of 6 spelled out, because a std::string built
  // from the bare literal would stop at the NUL and be empty.
  const Case cases[] = {
      {"six ASCII letters", "abcdef"},
      {"six capitals", "XYZXYZ"},
      {"list marker and spaces", "  -   "},
      {"control bytes, NUL and 0xFF", std::string("\0\xff\x01\n\t\r", 6)},
      {"three two-byte characters", "\xc3\x84\xc3\x96\xc3\x9c"},  // "ÄÖÜ"
      {"two three-byte characters", "\xe2\x82\xac\xe2\x82\xac"},  // "€€"
      {"half a character", "abcd\xc3\xa4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the table itself: a prefix of another length would exercise the opposite rule.
    ASSERT_EQ(6U, c.prefix.size());
    for (const std::string& title : catalogueTitles()) {
      SCOPED_TRACE(title);
      // For example "abcdefLidoXml" is accepted and gives "LidoXml": the result is the catalogue
      // title, without the bytes typed in front.
      expectAccepted(c.prefix + title, title);
    }
  }
}

TEST(ValidateParser, RefusesPrefixesOfOtherLengthsAndSixNonAsciiCharacters) {
  struct Case {
    const char* name;
    std::string prefix;
  };
  // Every title starts with a capital, so dropping six bytes from these inputs
  // leaves a small letter in front and can never hit another title.
  const Case cases[] = {
      {"one byte", "x"},
      {"five bytes", "abcde"},
      {"seven bytes", "abcdefg"},
      {"twelve bytes", "abcdefabcdef"},
      {"six non-ASCII characters", "\xc3\x84\xc3\x96\xc3\x9c\xc3\xa4\xc3\xb6\xc3\xbc"},  // "ÄÖÜäöü"
  };
  // With "LidoXml", five bytes in front give "abcdeLidoXml", which loses its first six bytes and
  // leaves "idoXml". Seven bytes leave "gLidoXml". Twelve bytes leave "abcdefLidoXml", which is
  // refused because the six bytes are dropped once, not repeatedly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& title : catalogueTitles()) {
      SCOPED_TRACE(title);
      expectRefused(c.prefix + title);
    }
  }
}

TEST(ValidateParser, ExactTitleWinsOverTheTitleLeftAfterSixBytes) {
  std::vector<std::string> longTitles;
  for (const std::string& title : catalogueTitles()) {
    // substr(6) throws when the title is shorter than six bytes, so the size is tested first. A
    // title of exactly six bytes leaves an empty text, which is no title.
    if (title.size() >= 6 && isCatalogueTitle(std::string_view(title).substr(6))) {
      longTitles.push_back(title);
    }
  }
  // The catalogue ships such a pair: "SimpleDublinCore" and "DublinCore".
  ASSERT_FALSE(longTitles.empty());
  for (const std::string& title : longTitles) {
    SCOPED_TRACE(title);
    // "SimpleDublinCore" must come back whole, although dropping "Simple" would leave the valid
    // title "DublinCore". With six more bytes in front, the first drop already gives a title and
    // the search ends there.
    expectAccepted(title, title);
    expectAccepted("abcdef" + title, title);
    expectAccepted("abcdef" + title.substr(6), title.substr(6));
  }
}

// Running out of memory ends the dialogue; it must not read as a refused name.
TEST(ValidateParser, RunsOutOfMemoryAsAnErrorNotAsARefusal) {
  // Set as the last step before the call, so that no allocation of the test itself uses up the
  // failure.
  failNextAllocation = true;
  const Result<std::string> result = ValidateParser("LidoXml");
  // If the call allocated nothing, the flag would still be set and the next allocation, perhaps
  // inside the checks below, would throw instead.
  failNextAllocation = false;
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().isOutOfMemory()) << result.error().message();
}

TEST(ValidateParser, RefusesNamesThatAreNoTitle) {
  struct Case {
    const char* name;
    std::string_view input;
  };
  // "Generi" is the boundary: dropping six bytes leaves an empty text, which must not match. "
  // GenericCsv" leaves "icCsv", so a leading space is not trimmed. The case with the trailing NUL
  // passes its length of 11, since a view built from the bare literal would end before the NUL and
  // equal the title.
  const Case cases[] = {
      {"empty", ""},
      {"one letter", "L"},
      {"short start of a title", "Lido"},
      {"five bytes", "Gener"},
      {"six bytes", "Generi"},
      {"lower case", "genericcsv"},
      {"upper case", "GENERICCSV"},
      {"first letter small", "genericCsv"},
      {"inner capital small", "Genericcsv"},
      {"trailing space", "GenericCsv "},
      {"leading space", " GenericCsv"},
      {"trailing line feed", "GenericCsv\n"},
      {"trailing NUL", std::string_view("GenericCsv\0", 11)},
      {"six bytes then other case", "abcdefgenericcsv"},
      {"six bytes then trailing space", "abcdefGenericCsv "},
      {"title cut short", "GenericCs"},
  };
  // The inputs below are near misses of these two titles. If the titles left the catalogue, the
  // inputs would be refused for that reason alone and the table would prove nothing.
  ASSERT_TRUE(isCatalogueTitle("GenericCsv"));
  ASSERT_TRUE(isCatalogueTitle("LidoXml"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.input);
  }
}

}  // namespace
}  // namespace configloader
