// Tests of outside bytes made safe for an error line.
#include "platform/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hex.h"

namespace platform {
namespace {

using namespace std::string_literals;

// The character `c` in UTF-8.
std::string utf8(std::uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every byte as "\xNN".
std::string allEscaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    out += "\\x";
    appendHexByte(out, static_cast<unsigned char>(c));
  }
  return out;
}

// How a reader takes an escaped line back to its bytes: "\x" and two
// hexadecimal digits are one byte, everything else stands for itself.
std::string readBack(std::string_view line) {
  std::string bytes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == 'x') {
      if (const int byte = percentEscapeValue(line, at + 1); byte >= 0) {
        bytes += static_cast<char>(byte);
        at += 3;
        continue;
      }
    }
    bytes += line[at];
  }
  return bytes;
}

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

void expectCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(c->escaped, escapeBytes(c->bytes));
    EXPECT_EQ(c->quoted, quoteBytes(c->bytes));
    EXPECT_EQ(c->bytes, readBack(escapeBytes(c->bytes))) << "reads back to its bytes";
  }
}

TEST(QuoteBytes, NoByteThatCouldSteerATerminalStaysRaw) {
  const Case cases[] = {
      {"plain text", "rhineland.tessaral.org/a?b=c", "rhineland.tessaral.org/a?b=c",
       "\"rhineland.tessaral.org/a?b=c\""},
      {"space stays in text, not in quotes", "a b", "a b", "\"a\\x20b\""},
      {"double quote stays in text, not in quotes", "\"", "\"", "\"\\x22\""},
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
  expectCases(std::begin(cases), std::end(cases));
}

// A backslash is shown as it is unless it would be read as the start of an
// escape: before "x" and two hexadecimal digits, and anywhere in a text that
// holds an escaped byte. Between quotes it is always escaped, so that "\"
// never reads as an escaped quote.
TEST(QuoteBytes, EscapesABackslashOnlyWhereItWouldBeReadAsAnEscape) {
  const Case cases[] = {
      {"a folder with backslashes", "/srv/a\\b\\", "/srv/a\\b\\", "\"/srv/a\\x5Cb\\x5C\""},
      {"a Windows-looking path", "C:\\data\\new", "C:\\data\\new", "\"C:\\x5Cdata\\x5Cnew\""},
      {"an x after it without two hex digits", "\\x \\x4 \\xg1 \\X41", "\\x \\x4 \\xg1 \\X41",
       "\"\\x5Cx\\x20\\x5Cx4\\x20\\x5Cxg1\\x20\\x5CX41\""},
      {"before x and two hex digits", "a\\x41b", "a\\x5Cx41b", "\"a\\x5Cx41b\""},
      {"before x and two lower-case hex digits", "\\xff", "\\x5Cxff", "\"\\x5Cxff\""},
      {"two backslashes before x and two hex digits", "\\\\x41", "\\\\x5Cx41", "\"\\x5C\\x5Cx41\""},
      {"backslash at the end", "a\\", "a\\", "\"a\\x5C\""},
      {"every backslash in a text that holds an escaped byte", "a\\b\x1b", "a\\x5Cb\\x1B",
       "\"a\\x5Cb\\x1B\""},
      {"a backslash before an escaped byte", "\\\x01x41", "\\x5C\\x01x41", "\"\\x5C\\x01x41\""},
      {"a backslash in a text with bytes not UTF-8", "M\xfcller\\x", "M\\xFCller\\x5Cx",
       "\"M\\xFCller\\x5Cx\""},
  };
  expectCases(std::begin(cases), std::end(cases));
}

// The characters beyond ASCII that are shown as they are, though some of them
// are invisible: the joiners and the variation selectors that scripts and
// emoji need, and the first and last characters beside each escaped range.
TEST(QuoteBytes, ShowsTheJoinersAndEveryCharacterThatScriptsNeed) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"ZWNJ in a Persian word",
       "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xb1\xd9\x88\xd9\x85"},  // mi-ravam
      {"ZWJ in a Devanagari conjunct", "\xe0\xa4\x95\xe2\x80\x8d\xe0\xa4\xb7"},
      {"ZWJ in an emoji sequence",
       "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x94\xac"},  // woman scientist
      {"WORD JOINER", std::string("a") + utf8(0x2060) + "b"},
      {"a variation selector", "\xe2\x9d\xa4\xef\xb8\x8f"},  // red heart, emoji style
      {"a variation selector of the supplement", std::string("\xe8\x91\x9b") + utf8(0xE0100)},
      {"soft hyphen", std::string("Bestands") + utf8(0xAD) + "liste"},
      {"combining grapheme joiner", std::string("a") + utf8(0x34F) + "b"},
      {"Mongolian free variation selector and vowel separator",
       utf8(0x1821) + utf8(0x180B) + utf8(0x180E) + utf8(0x1820)},
      {"Hangul filler", utf8(0x3164)},
      {"no-break spaces", utf8(0xA0) + utf8(0x202F)},
      {"beside the escaped ranges",
       utf8(0x2027) + utf8(0x2070) + utf8(0xFFEF) + utf8(0xFFFC) + utf8(0xDFFFF) + utf8(0xE1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, escapeBytes(c.text));
  }
}

// Each class of character beyond ASCII that is escaped, every character of
// it: terminal controls and line breaks, characters that reorder text, and
// invisible characters that no script needs (the default-ignorable code
// points but the joiners and those that scripts use).
TEST(QuoteBytes, EscapesEveryCharacterThatSteersReordersOrHides) {
  const struct {
    const char* name;
    std::uint32_t first;
    std::uint32_t last;
  } classes[] = {
      {"C1 controls", 0x80, 0x9F},
      {"ARABIC LETTER MARK", 0x61C, 0x61C},
      {"ZERO WIDTH SPACE", 0x200B, 0x200B},
      {"left-to-right and right-to-left marks", 0x200E, 0x200F},
      {"line and paragraph separators", 0x2028, 0x2029},
      {"embeddings and overrides", 0x202A, 0x202E},
      {"invisible operators and the reserved U+2065", 0x2061, 0x2065},
      {"isolates", 0x2066, 0x2069},
      {"deprecated format characters", 0x206A, 0x206F},
      {"byte order mark", 0xFEFF, 0xFEFF},
      {"reserved default-ignorable code points", 0xFFF0, 0xFFF8},
      {"interlinear annotation marks", 0xFFF9, 0xFFFB},
      {"tags and the reserved code points around them", 0xE0000, 0xE00FF},
      {"reserved default-ignorable code points after the variation selectors", 0xE01F0, 0xE0FFF},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t code = c.first; code <= c.last; ++code) {
      SCOPED_TRACE(code);
      const std::string character = utf8(code);
      EXPECT_EQ(std::string("a") + allEscaped(character) + "\\x5Cb",
                escapeBytes("a" + character + "\\b"));
    }
  }
}

TEST(QuoteBytes, EscapesTheAsciiControlsAndDel) {
  for (int byte = 0; byte < 0x80; ++byte) {
    if (byte >= 0x20 && byte < 0x7F) {
      continue;
    }
    SCOPED_TRACE(byte);
    const std::string text(1, static_cast<char>(byte));
    EXPECT_EQ(allEscaped(text), escapeBytes(text));
  }
}

}  // namespace
}  // namespace platform
