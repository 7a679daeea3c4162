// Tests of the mail address parser.
#include "configloader/mailbox_parser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result_text.h"

namespace configloader {
namespace {

using namespace std::string_view_literals;

// Each entry feeds four tests: it must be accepted alone, hold one bare "@", stay accepted between
// comments, and be refused when a second address follows. A new entry has to satisfy them all.
struct Accepted {
  const char* name;
  std::string_view text;
};

// Some literals are split in two because a hex escape takes in every hex digit that follows:
// "\xA0b" would be read as one escape, not as the byte A0 and a "b". The no-break space is U+00A0,
// one past the last C1 control, U+009F.
const Accepted kAccepted[] = {
    {"plain addr-spec", "jane@example.org"sv},
    {"every atext character", "!#$%&'*+-/=?^_`{|}~09AZaz@example.org"sv},
    {"dotted local part and domain", "jane.q.doe@mail.museum.example.org"sv},
    {"display name and angle-addr", "Jane Doe <jane@example.org>"sv},
    {"angle-addr without display name", "<jane@example.org>"sv},
    {"quoted display name with comma", "\"Doe, Jane\" <jane@example.org>"sv},
    {"empty quoted display name", "\"\" <jane@example.org>"sv},
    {"display name mixing atoms and quoted strings", "Jane \"the curator\" Doe <j@example.org>"sv},
    {"quoted-pair in display name", "\"Jane \\\"JD\\\" Doe\" <j@example.org>"sv},
    {"obsolete phrase with dot", "John Q. Public <j@x.example>"sv},
    {"obsolete phrase ending with dot", "Public Jr. <j@x.example>"sv},
    {"quoted local part with space and escaped quote", "\"jane \\\"q\\\" doe\"@example.org"sv},
    {"quoted local part with at sign", "\"jane@home\"@example.org"sv},
    {"empty quoted local part", "\"\"@example.org"sv},
    {"comment before", "(curator) jane@example.org"sv},
    {"comment after", "jane@example.org (curator)"sv},
    {"comments around the at sign", "jane(work)@(main)example.org"sv},
    {"comments inside angle-addr", "Jane <(a) jane (b) @ (c) example.org (d)>"sv},
    {"nested comments", "jane@example.org (a (b (c) b) a)"sv},
    {"quoted-pair in comment", "jane@example.org (a \\) b \\( c \\\\)"sv},
    {"empty comment", "jane@example.org ()"sv},
    {"domain literal IPv4", "jane@[192.0.2.1]"sv},
    {"domain literal IPv6", "jane@[IPv6:2001:db8::1]"sv},
    {"domain literal with white space", "jane@[ 192.0.2.1 ]"sv},
    {"domain literal in angle-addr", "Jane <jane@[192.0.2.1]>"sv},
    {"one-member group", "Team: a@b.example;"sv},
    {"one-member group with name-addr", "Team: Jane <jane@example.org>;"sv},
    {"one-member group with comments", "Team (staff) : (only) a@b.example ; (end)"sv},
    {"quoted group name", "\"Team, west\": a@b.example;"sv},
    {"UTF-8 local part and domain", "jörg@bücher.example"sv},
    {"UTF-8 display name", "Jörg Müller <joerg@example.org>"sv},
    {"UTF-8 in quoted string and comment", "\"Jörg\"@example.org (Bücher)"sv},
    {"four-byte UTF-8", "\xF0\x9F\x98\x80@example.org"sv},
    {"highest code point", "\xF4\x8F\xBF\xBF@example.org"sv},
    {"no-break space just past the C1 controls",
     "\"a\xC2\xA0"
     "b\"@example.org"sv},
    {"UTF-8 domain literal", "jane@[bücher]"sv},
    {"surrounding white space", "  \t jane@example.org \t "sv},
    {"FWS with CRLF and space", "Jane\r\n Doe <jane@example.org>"sv},
    {"FWS with CRLF and tab", "jane@example.org\r\n\t(curator)"sv},
    {"leading FWS with CRLF", "\r\n jane@example.org"sv},
    {"FWS folded twice", "Jane \r\n \r\n Doe <jane@example.org>"sv},
    {"FWS inside quoted string", "\"jane\r\n doe\"@example.org"sv},
    {"FWS inside comment", "jane@example.org (a\r\n b)"sv},
    {"space after backslash in quoted string", "\"a\\ b\"@example.org"sv},
};

TEST(ParseSingleMailbox, AcceptsOneMailbox) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", testsupport::errorText(parseSingleMailbox(c.text)));
  }
}

struct Refused {
  const char* name;
  std::string_view text;
  // The complete message, compared for equality, so any change to the parser's wording has to be
  // made here too.
  const char* error;
};

// The messages show how an unexpected character is quoted: printable ASCII as it is, but the
// double quote as \x22, and control or non-ASCII characters as upper-case hex for each of their
// bytes, so "ü" becomes \xC3\xBC. The sv suffix keeps the length of each literal, without which
// the texts holding a NUL would be cut short at it. Split literals keep a hex escape from taking
// in the letters after it.
const Refused kRefused[] = {
    {"empty", ""sv, "empty address"},
    {"spaces only", "   "sv, "empty address"},
    {"comment only", " (nobody) "sv, "empty address"},
    {"no at sign", "jane.example.org"sv, "missing \"@\" in address"},
    {"display name only", "Jane Doe"sv, "missing \"@\" in address"},
    {"no local part", "@example.org"sv, "missing local part before \"@\""},
    {"no domain", "jane@"sv, "missing domain after \"@\""},
    {"no domain before bracket", "<jane@>"sv, "unexpected character \">\" in domain"},
    {"empty angle-addr", "Jane <>"sv, "unexpected character \">\" in local part"},
    {"two addresses with a comma", "a@b.example, c@d.example"sv,
     "unexpected \",\" after the address: expected a single address"},
    {"two name-addrs with a comma", "A <a@b.example>, C <c@d.example>"sv,
     "unexpected \",\" after the address: expected a single address"},
    {"two addresses with a semicolon", "a@b.example; c@d.example"sv,
     "unexpected character \";\" after the address"},
    {"empty group", "Team:;"sv, "group must hold exactly one address"},
    {"group holding a comment only", "Team: (nobody) ;"sv, "group must hold exactly one address"},
    {"two-member group", "Team: a@b.example, c@d.example;"sv,
     "group must hold exactly one address"},
    {"group without semicolon", "Team: a@b.example"sv, "unterminated group: missing \";\""},
    {"group without members or semicolon", "Team:"sv, "unterminated group: missing \";\""},
    {"group without display name", ": a@b.example;"sv, "missing display name before \":\""},
    {"group inside a group", "Team: Inner: a@b.example;;"sv,
     "a group cannot contain another group"},
    {"text after a group", "Team: a@b.example; x"sv,
     "unexpected character \"x\" after the address"},
    {"trailing garbage", "jane@example.org x"sv, "unexpected character \"x\" after the address"},
    {"trailing text after angle-addr", "<jane@example.org> Jane"sv,
     "unexpected character \"J\" after the address"},
    {"two angle-addrs", "<a@b.example> <c@d.example>"sv,
     "unexpected character \"<\" after the address"},
    {"space inside local part", "jane doe@example.org"sv,
     "unexpected character \"d\" after the local part"},
    {"comma inside local part", "jane,doe@example.org"sv,
     "unexpected character \",\" after the local part"},
    {"second at sign", "a@b@example.org"sv, "unexpected character \"@\" after the address"},
    {"quoted string as domain", "jane@\"example.org\""sv,
     "unexpected character \"\\x22\" in domain"},
    {"text after domain in angle-addr", "<jane@example.org x>"sv,
     "unexpected character \"x\" after the domain"},
    {"unterminated quoted local part", "\"jane@example.org"sv, "unterminated quoted string"},
    {"unterminated quoted display name", "\"Jane <jane@example.org>"sv,
     "unterminated quoted string"},
    {"quoted string ending in backslash", "\"jane\\"sv, "unterminated quoted string"},
    {"unterminated comment", "jane@example.org (curator"sv, "unterminated comment"},
    {"unterminated nested comment", "(a (b) jane@example.org"sv, "unterminated comment"},
    {"unterminated angle bracket", "Jane <jane@example.org"sv,
     "unterminated angle bracket: missing \">\""},
    {"unterminated domain literal", "jane@[192.0.2.1"sv, "unterminated domain literal"},
    {"bracket inside domain literal", "jane@[192.[0].2.1]"sv,
     "unexpected character \"[\" in domain literal"},
    {"dot at start of local part", ".jane@example.org"sv, "local part starts with \".\""},
    {"dot at end of local part", "jane.@example.org"sv, "local part ends with \".\""},
    {"double dot in local part", "jane..doe@example.org"sv, "local part has two dots in a row"},
    {"dot at start of domain", "jane@.example.org"sv, "domain starts with \".\""},
    {"dot at end of domain", "jane@example.org."sv, "domain ends with \".\""},
    {"double dot in domain", "jane@example..org"sv, "domain has two dots in a row"},
    {"stray continuation byte",
     "ja\x80"
     "ne@example.org"sv,
     "invalid UTF-8 in address"},
    {"overlong encoding",
     "jane@\xC0\xAF"
     "example.org"sv,
     "invalid UTF-8 in address"},
    {"overlong three-byte encoding",
     "jane@\xE0\x80\xAF"
     "example.org"sv,
     "invalid UTF-8 in address"},
    {"surrogate", "\"\xED\xA0\x80\"@example.org"sv, "invalid UTF-8 in address"},
    {"beyond U+10FFFF", "jane@example.org (\xF4\x90\x80\x80)"sv, "invalid UTF-8 in address"},
    {"truncated sequence at end", "jane@example.org\xC3"sv, "invalid UTF-8 in address"},
    {"invalid byte 0xFF in display name", "J\xFF <jane@example.org>"sv, "invalid UTF-8 in address"},
    {"valid UTF-8 out of place is shown as bytes", "jane@example.org \xC3\xBC"sv,
     "unexpected character \"\\xC3\\xBC\" after the address"},
    {"NUL byte in local part", "ja\0ne@example.org"sv,
     "unexpected character \"\\x00\" after the local part"},
    {"NUL byte in quoted string", "\"ja\0ne\"@example.org"sv,
     "unexpected character \"\\x00\" in quoted string"},
    {"control character in comment", "jane@example.org (\x01)"sv,
     "unexpected character \"\\x01\" in comment"},
    {"control character after backslash", "\"\\\x01\"@example.org"sv,
     "unexpected character \"\\x01\" after \"\\\" in quoted string"},
    {"C1 control in quoted string",
     "\"a\xC2\x9B"
     "b\"@example.org"sv,
     "unexpected character \"\\xC2\\x9B\" in quoted string"},
    {"DEL in domain", "jane@exa\x7Fmple.org"sv, "unexpected character \"\\x7F\" after the address"},
    {"bare CR", "jane\r@example.org"sv, "bare CR or LF in address"},
    {"bare LF", "jane@example.org\n"sv, "bare CR or LF in address"},
    {"bare LF before a space", "Jane\n Doe <jane@example.org>"sv, "bare CR or LF in address"},
    {"CRLF at the end", "jane@example.org\r\n"sv, "line break not followed by a space or tab"},
    {"CRLF not followed by white space", "Jane\r\nDoe <jane@example.org>"sv,
     "line break not followed by a space or tab"},
};

TEST(ParseSingleMailbox, RefusesWithOneLineSayingWhy) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.name);
    const std::string error = testsupport::errorText(parseSingleMailbox(c.text));
    EXPECT_EQ(c.error, error);
    // The text of the address can itself contain line breaks, and the message must stay on one
    // line even then.
    EXPECT_EQ(std::string::npos, error.find_first_of("\r\n"));
  }
}

/// Number of "@" signs outside quoted strings, comments and domain literals, read independently
/// of the parser: a backslash inside any of them hides the next byte.
int countBareAtSigns(std::string_view text) {
  int count = 0;
  int commentDepth = 0;
  bool inQuotes = false;
  bool inLiteral = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Taken before the branches below alter the state, so it describes where this byte stands.
    // Outside an enclosure a backslash has no special meaning and hides nothing.
    const bool enclosed = inQuotes || inLiteral || commentDepth > 0;
    if (enclosed && c == '\\') {
      // Skips the hidden byte, so an escaped quote or parenthesis does not end or open anything.
      // If the backslash is the last byte, the index passes the end and the loop stops.
      ++i;
    } else if (inQuotes) {
      // Only the closing quote ends this state. In "jane@home"@example.org with a quoted local
      // part, the first "@" is passed over here and the second is counted, which gives 1.
      inQuotes = c != '"';
    } else if (inLiteral) {
      // Literals do not nest, so the first "]" closes one, and a flag is enough where comments
      // need a depth.
      inLiteral = c != ']';
    } else if (commentDepth > 0) {
      // Comments nest, so only the matching parenthesis ends one: "(a (b (c) b) a)" takes the
      // depth through 1, 2, 3, 2, 1 and 0. Quotes and brackets inside a comment are plain text, as
      // this branch comes before theirs.
      commentDepth += c == '(' ? 1 : c == ')' ? -1 : 0;
    } else if (c == '"') {
      inQuotes = true;
    } else if (c == '[') {
      inLiteral = true;
    } else if (c == '(') {
      // The depth is 0 whenever this branch is reached, so setting it to 1 opens the outermost
      // comment; deeper ones are counted above.
      commentDepth = 1;
    } else if (c == '@') {
      ++count;
    }
  }
  return count;
}

TEST(ParseSingleMailbox, EveryAcceptedFormHasExactlyOneBareAtSign) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.name);
    // The parser is not called here. The count checks the table itself, so that a text holding two
    // addresses cannot slip in as an accepted form.
    EXPECT_EQ(1, countBareAtSigns(c.text));
  }
}

TEST(ParseSingleMailbox, EveryAcceptedFormStaysAcceptedInsideWhiteSpaceAndComments) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.name);
    // Some entries already begin or end with white space, folds or comments, so this also checks
    // that such pieces may follow one another. The comment behind is nested, the one in front is
    // not.
    EXPECT_EQ("", testsupport::errorText(
                      parseSingleMailbox(" (before) " + std::string(c.text) + " (after (more)) ")));
  }
}

// This covers groups as well: after the closing ";" of a one-member group, a comma must still be
// reported as the start of a list and not as a stray character.
TEST(ParseSingleMailbox, EveryAcceptedFormFollowedByAnotherIsRefusedAsAList) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        "unexpected \",\" after the address: expected a single address",
        testsupport::errorText(parseSingleMailbox(std::string(c.text) + ", other@example.org")));
  }
}

// Gives all opening parentheses and then all closing ones, so a depth of 3 yields "((()))":
// balanced, with no other text inside.
std::string nestedComment(std::size_t depth) {
  return std::string(depth, '(') + std::string(depth, ')');
}

TEST(ParseSingleMailbox, BoundsCommentNesting) {
  // 100 levels are the most that is accepted and 101 the first to be refused, so the pair pins the
  // limit exactly. Moving it means changing both.
  EXPECT_EQ("",
            testsupport::errorText(parseSingleMailbox("jane@example.org " + nestedComment(100))));
  EXPECT_EQ("comments nested too deeply",
            testsupport::errorText(parseSingleMailbox("jane@example.org " + nestedComment(101))));
  // The comment now stands in front of the address and is far over the limit, so the bound must
  // hold there too. It is balanced, so depth is the only reason to refuse it.
  EXPECT_EQ(
      "comments nested too deeply",
      testsupport::errorText(parseSingleMailbox(nestedComment(10'000) + " jane@example.org")));
}

// Shapes that would exhaust the stack of a parser that recursed per word, comment or fold.
TEST(ParseSingleMailbox, ReadsLongTextsOfEveryShape) {
  constexpr std::size_t kSize = 1'000'000;
  // Adds whole pieces until the size is reached, so the result may be slightly longer than asked
  // but never ends inside a piece. "Jane. " has 6 bytes, so 166,667 copies give 1,000,002. Cutting
  // at the exact size could split a quoted pair or a fold and change what the case tests.
  const auto repeated = [](std::string_view piece) {
    std::string out;
    while (out.size() < kSize) {
      out += piece;
    }
    return out;
  };
  struct Case {
    const char* name;
    // An owning string, unlike the views in the tables above, because these texts are put together
    // at run time.
    std::string text;
    const char* error;
  };
  // The joins matter. In the folds case each line break is followed by the space that starts the
  // next piece, and the last one by the space before the address; without that space the text
  // would be refused. The dotted local part ends its repeats with a dot, so one more "a" has to
  // follow before the "@". Refusals are included too, since a failing text must also be read at
  // this length without trouble.
  const Case cases[] = {
      {"long phrase read twice", repeated("Jane. ") + "<jane@example.org>", ""},
      {"long phrase without address", repeated("Jane "), "missing \"@\" in address"},
      {"long dotted local part", repeated("a.") + "a@example.org", ""},
      {"long group name", "Team " + repeated("Jane ") + ": <jane@example.org>;", ""},
      {"many comments", repeated("(a) ") + "jane@example.org", ""},
      {"many folds", repeated(" \r\n") + " jane@example.org", ""},
      // Appended rather than written as "\"" + repeated(…): GCC 12 at -O3 warns, wrongly, that the
      // copy inside operator+(const char*, std::string&&) may overlap (-Wrestrict).
      {"many quoted pairs", std::string("\"").append(repeated("\\\"")).append("\"@example.org"),
       ""},
      {"long domain literal", "jane@[" + std::string(kSize, '1') + "]", ""},
      {"opening parentheses only", std::string(kSize, '('), "comments nested too deeply"},
      {"unterminated comment", "(" + std::string(kSize, 'x'), "unterminated comment"},
      {"unterminated quoted string", "\"" + std::string(kSize, 'x'), "unterminated quoted string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, testsupport::errorText(parseSingleMailbox(c.text)));
  }
}

// One single atom of 100 million bytes must be accepted, so the parser may not impose a length
// limit below that. The text takes about 100 MB of memory while the test runs.
TEST(ParseSingleMailbox, ReadsAHundredMegabyteAddress) {
  EXPECT_EQ("", testsupport::errorText(
                    parseSingleMailbox(std::string(100'000'000, 'a') + "@example.org")));
}

}  // namespace
}  // namespace configloader
