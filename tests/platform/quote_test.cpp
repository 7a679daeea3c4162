// Tests of outside bytes made safe for an error line.
#include "platform/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string bytes;
  const char* escaped;
  const char* quoted;
};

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
      {"bytes beyond ASCII, a C1 control among them", "\xc3\xbc\xc2\x9b", "\\xC3\\xBC\\xC2\\x9B",
       "\"\\xC3\\xBC\\xC2\\x9B\""},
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
