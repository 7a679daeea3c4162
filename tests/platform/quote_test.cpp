// Tests of outside bytes made safe for an error line.
#include "platform/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform {
namespace {

using namespace std::string_literals;

// Runs a table of byte strings through escapeBytes and quoteBytes and compares both results with
// text written out by hand. A row pairs one input with its two expected forms. The first form
// leaves spaces, double quotes and visible UTF-8 as they are; the second adds surrounding quotes
// and writes those bytes too as \x with two uppercase hex digits. Rows share no state, so a new
// one can go anywhere in the table.
struct Case {
  const char* name;
  // A std::string, so that the row with NUL and DEL keeps both bytes; as a plain C string it would
  // end before the first one.
  std::string bytes;
  const char* escaped;
  const char* quoted;
};

// A backslash is escaped in both forms to keep the output unambiguous: the four input characters
// \x41 come out as \x5Cx41, which can't be confused with an escaped byte 0x41.
TEST(QuoteBytes, NoByteThatCouldSteerATerminalStaysRaw) {
  const Case cases[] = {
      {"plain text", "rhineland.tessaral.org/a?b=c", "rhineland.tessaral.org/a?b=c",
       "\"rhineland.tessaral.org/a?b=c\""},
      {"space stays in text, not in quotes", "a b", "a b", "\"a\\x20b\""},
      {"double quote stays in text, not in quotes", "\"", "\"", "\"\\x22\""},
      {"backslash is never left as it is", "\\x41", "\\x5Cx41", "\"\\x5Cx41\""},
      {"escape, bell, carriage return", "\x1b[2J\a\r", "\\x1B[2J\\x07\\x0D",
       "\"\\x1B[2J\\x07\\x0D\""},
      {"NUL and DEL", "\0\x7f"s, "\\x00\\x7F", "\"\\x00\\x7F\""},
      {"visible UTF-8 stays in text, not in quotes",
       "Best\xc3\xa4nde \xe2\x82\xac \xf0\x9f\x8e\xa8",
       "Best\xc3\xa4nde \xe2\x82\xac \xf0\x9f\x8e\xa8",
       "\"Best\\xC3\\xA4nde\\x20\\xE2\\x82\\xAC\\x20\\xF0\\x9F\\x8E\\xA8\""},
      {"a C1 control", "\xc2\x9b", "\\xC2\\x9B", "\"\\xC2\\x9B\""},
      {"right-to-left override, isolate, zero-width space, byte order mark",
       // NOLINTNEXTLINE(misc-misleading-bidirectional): the override is the input under test
       "\xe2\x80\xae\xe2\x81\xa6\xe2\x80\x8b\xef\xbb\xbf",
       "\\xE2\\x80\\xAE\\xE2\\x81\\xA6\\xE2\\x80\\x8B\\xEF\\xBB\\xBF",
       "\"\\xE2\\x80\\xAE\\xE2\\x81\\xA6\\xE2\\x80\\x8B\\xEF\\xBB\\xBF\""},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\xE2\\x80\\xA8b", "\"a\\xE2\\x80\\xA8b\""},
      {"bytes not well formed: Latin-1, overlong, cut short", "M\xfcller \xc0\xaf \xe2\x82",
       "M\\xFCller \\xC0\\xAF \\xE2\\x82", "\"M\\xFCller\\x20\\xC0\\xAF\\x20\\xE2\\x82\""},
      {"empty", "", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.escaped, escapeBytes(c.bytes));
    EXPECT_EQ(c.quoted, quoteBytes(c.bytes));
  }
}

}  // namespace
}  // namespace platform
