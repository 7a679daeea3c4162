// Tests of the UTF-8 check.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace platform {
namespace {

using namespace std::string_literals;

// Checks firstInvalidUtf8 against a table of well-formed and broken strings. The expected result
// is the offset where the first broken sequence starts, or npos, named here, when the whole text
// is well formed.
constexpr std::size_t kValid = std::string_view::npos;

struct Case {
  const char* name;
  std::string text;
  // Counted in bytes, not characters: in the row "after a valid character" the two-byte character
  // fills offsets 0 and 1, so the bad byte is at 2.
  std::size_t firstInvalid;
};

TEST(FirstInvalidUtf8, FindsTheFirstByteThatStartsNoCharacter) {
  const Case cases[] = {
      {"empty", "", kValid},
      {"ASCII with NUL and DEL", "a\0\x7f"s, kValid},
      {"two, three and four bytes", "\xc3\xbc \xe2\x82\xac \xf0\x9d\x84\x9e", kValid},
      {"the last scalar value", "\xf4\x8f\xbf\xbf", kValid},
      {"Latin-1 after ASCII", "M\xfcller", 1},
      {"after a valid character", "\xc3\xbc\xfc", 2},
      {"cut short at the end", "ab\xe2\x82", 2},
      {"cut short by ASCII", "\xc3(", 0},
      {"lone continuation byte", "a\x80", 1},
      {"overlong", "\xc0\xaf", 0},
      {"surrogate", "x\xed\xa0\x80", 1},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.firstInvalid, firstInvalidUtf8(c.text));
  }
}

}  // namespace
}  // namespace platform
