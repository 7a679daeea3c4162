// Tests of hosts in their ASCII form and of their decoded percent-escapes.
#include "configloader/probe/host_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/result_text.h"

namespace configloader::probe {
namespace {

using namespace std::string_literals;

// One row of the tables below: a host to hand to asciiHostName and what must come back. A row
// fills either the ASCII form or the error; only the empty host leaves both empty, as it succeeds
// with an empty result.
struct HostCase {
  const char* name;
  // A std::string rather than a const char*, so that a host can hold a NUL byte, as one row below
  // does.
  std::string host;
  std::string ascii;  // expected on success
  std::string error;  // expected error; empty for success
};

// Runs asciiHostName on each row and checks error and value both, so a success row must also have
// no error and a refusal must also give no value. The checks are EXPECTs, so a failing row does
// not keep the later ones from running.
void expectCases(const std::vector<HostCase>& cases) {
  for (const HostCase& c : cases) {
    // The checks sit on the same two lines for each row, so only this name tells which row failed.
    SCOPED_TRACE(c.name);
    const Result<std::string> r = asciiHostName(c.host);
    EXPECT_EQ(c.error, testsupport::errorText(r));
    EXPECT_EQ(c.ascii, testsupport::valueOrEmpty(r));
  }
}

// These must come back byte for byte. Capitals stay, though conversion would make them small, and
// the colons and brackets of an IPv6 literal pass, though a colon that comes out of a conversion
// is refused further down.
TEST(AsciiHostNameTest, LeavesAsciiHostsAsTheyAre) {
  expectCases({
      {"capitals kept", "RhineLand.tessaral.org", "RhineLand.tessaral.org", ""},
      {"an A-label", "xn--mnchen-3ya.tessaral.org", "xn--mnchen-3ya.tessaral.org", ""},
      {"an IPv4 address", "127.0.0.1", "127.0.0.1", ""},
      {"an IPv6 literal", "[::1]", "[::1]", ""},
      {"empty", "", "", ""},
  });
}

TEST(AsciiHostNameTest, ConvertsHostsOutsideAsciiToTheirALabels) {
  // Escapes are decoded before the conversion: "%C3%BC" gives the bytes C3 BC, which is U+00FC,
  // the same letter as "u" followed by U+0308 once composed, so these spellings share one A-label.
  // Transitional processing would turn the sharp s into "ss" and so name another host. The last
  // literal is split because "\x84b" would be read as a single hex escape.
  expectCases({
      {"raw UTF-8", "m\xC3\xBCnchen.tessaral.org", "xn--mnchen-3ya.tessaral.org", ""},
      {"escaped UTF-8", "m%C3%BCnchen.tessaral.org", "xn--mnchen-3ya.tessaral.org", ""},
      {"escaped in lower-case hex", "m%c3%bcnchen.tessaral.org", "xn--mnchen-3ya.tessaral.org", ""},
      {"capital umlaut mapped to small", "M\xC3\x9Cnchen.tessaral.org",
       "xn--mnchen-3ya.tessaral.org", ""},
      {"decomposed umlaut normalised", "mu\xCC\x88nchen.tessaral.org",
       "xn--mnchen-3ya.tessaral.org", ""},
      {"sharp s kept (nontransitional)", "fa\xC3\x9F.tessaral.org", "xn--fa-hia.tessaral.org", ""},
      {"fullwidth letters mapped", "\xEF\xBD\x85\xEF\xBD\x96\xEF\xBD\x89\xEF\xBD\x8C.tessaral.org",
       "evil.tessaral.org", ""},
      {"ideographic full stop is a dot", "x\xE3\x80\x82tessaral.org", "x.tessaral.org", ""},
      {"disallowed name taken transitionally",
       "a\xE2\x81\x84"
       "b.tessaral.org",
       "xn--ab-c6t.tessaral.org", ""},
  });
}

// Each of these would be sent as a CONNECT target naming another host, or
// no host at all, if the HTTP client converted it itself.
TEST(AsciiHostNameTest, RefusesHostsWhoseAsciiFormIsNoHostName) {
  // The check has to look at the converted name, as the input holds no ASCII delimiter: EF BC A0
  // is U+FF20, which maps to "@", so what follows it would read as the host and "x" as a user
  // name. One character may also become several: U+2100 turns "evil.com" into "evil.coma/c". The
  // error quotes the host as given, escapes undecoded, then the converted form; a backslash or
  // space appears there as \x5C or \x20.
  expectCases({
      {"fullwidth at and solidus",
       "x\xEF\xBC\xA0"
       "evil.com\xEF\xBC\x8F.tessaral.org",
       "",
       "invalid URL: host \"x\\xEF\\xBC\\xA0evil.com\\xEF\\xBC\\x8F.tessaral.org\" is "
       "\"x@evil.com/.tessaral.org\" in ASCII, which is no host name"},
      {"the same escaped", "x%EF%BC%A0evil.com%EF%BC%8F.tessaral.org", "",
       "invalid URL: host \"x%EF%BC%A0evil.com%EF%BC%8F.tessaral.org\" is "
       "\"x@evil.com/.tessaral.org\" in ASCII, which is no host name"},
      {"fullwidth colon",
       "evil.com\xEF\xBC\x9A"
       "8080.tessaral.org",
       "",
       "invalid URL: host \"evil.com\\xEF\\xBC\\x9A8080.tessaral.org\" is "
       "\"evil.com:8080.tessaral.org\" in ASCII, which is no host name"},
      {"account of", "evil.com\xE2\x84\x80.tessaral.org", "",
       "invalid URL: host \"evil.com\\xE2\\x84\\x80.tessaral.org\" is "
       "\"evil.coma/c.tessaral.org\" in ASCII, which is no host name"},
      {"addressed to the subject", "evil.com\xE2\x84\x81.tessaral.org", "",
       "invalid URL: host \"evil.com\\xE2\\x84\\x81.tessaral.org\" is "
       "\"evil.coma/s.tessaral.org\" in ASCII, which is no host name"},
      {"small commercial at",
       "x\xEF\xB9\xAB"
       "evil.com.tessaral.org",
       "",
       "invalid URL: host \"x\\xEF\\xB9\\xABevil.com.tessaral.org\" is "
       "\"x@evil.com.tessaral.org\" in ASCII, which is no host name"},
      {"small colon",
       "evil.com\xEF\xB9\x95"
       "1.tessaral.org",
       "",
       "invalid URL: host \"evil.com\\xEF\\xB9\\x951.tessaral.org\" is "
       "\"evil.com:1.tessaral.org\" in ASCII, which is no host name"},
      {"fullwidth question mark", "evil.com\xEF\xBC\x9F.tessaral.org", "",
       "invalid URL: host \"evil.com\\xEF\\xBC\\x9F.tessaral.org\" is "
       "\"evil.com?.tessaral.org\" in ASCII, which is no host name"},
      {"fullwidth number sign", "evil.com\xEF\xBC\x83.tessaral.org", "",
       "invalid URL: host \"evil.com\\xEF\\xBC\\x83.tessaral.org\" is "
       "\"evil.com#.tessaral.org\" in ASCII, which is no host name"},
      {"fullwidth reverse solidus", "evil.com\xEF\xBC\xBC.tessaral.org", "",
       "invalid URL: host \"evil.com\\xEF\\xBC\\xBC.tessaral.org\" is "
       "\"evil.com\\x5C.tessaral.org\" in ASCII, which is no host name"},
      {"ideographic space", "evil.com\xE3\x80\x80.tessaral.org", "",
       "invalid URL: host \"evil.com\\xE3\\x80\\x80.tessaral.org\" is "
       "\"evil.com\\x20.tessaral.org\" in ASCII, which is no host name"},
  });
}

// Two kinds of refusal meet here. In the first four rows there is no ASCII form to show, so the
// error gives the reason instead; FF, for one, occurs in no UTF-8 text. In the last two the
// conversion succeeds, but its result holds a byte that no host name may. The small "f" in the
// result of "\x7FFo" shows that the mapping ran on a host wholly in ASCII.
TEST(AsciiHostNameTest, RefusesHostsWithoutAnAsciiForm) {
  // The NUL row needs its s suffix: without it the string would end after "m\xC3\xBC", a host that
  // converts without error.
  expectCases({
      {"digit with full stop", "x\xE2\x92\x88tessaral.org", "",
       "invalid URL: host \"x\\xE2\\x92\\x88tessaral.org\" has no ASCII form: "
       "string contains a disallowed character"},
      // U+202E is written as escapes, not as the raw character the check is about.
      // NOLINTBEGIN(misc-misleading-bidirectional)
      {"right-to-left override", "x\xE2\x80\xAE.tessaral.org", "",
       "invalid URL: host \"x\\xE2\\x80\\xAE.tessaral.org\" has no ASCII form: "
       "string contains a disallowed character"},
      // NOLINTEND(misc-misleading-bidirectional)
      {"no UTF-8", "x%FF.tessaral.org", "",
       "invalid URL: host \"x%FF.tessaral.org\" has no ASCII form: string encoding error"},
      {"a NUL byte would cut the name", "m\xC3\xBC\0.evil.example"s, "",
       "invalid URL: host \"m\\xC3\\xBC\\x00.evil.example\" has no ASCII form: NUL byte"},
      // curl decodes "%7F" and "%20" in a Location's host as it parses.
      {"a control byte decoded by curl",
       "\x7F"
       "Fo.tessaral.org",
       "",
       "invalid URL: host \"\\x7FFo.tessaral.org\" is \"\\x7Ffo.tessaral.org\" in ASCII, which is "
       "no host name"},
      {"a space decoded by curl", "a b.tessaral.org", "",
       "invalid URL: host \"a\\x20b.tessaral.org\" is \"a\\x20b.tessaral.org\" in ASCII, which "
       "is no host name"},
  });
}

// Decoding "%2F" would put a solidus into the host and end it after "evil.example", so such
// escapes are refused, not decoded. The error quotes the escape in the case it was written in.
TEST(AsciiHostNameTest, RefusesEscapesOfAsciiBytes) {
  // A broken escape is quoted as up to three characters from its percent sign: "%B." where the
  // full stop is no hex digit, but just "%C" where the host ends first.
  expectCases({
      {"escaped solidus", "evil.example%2F.tessaral.org", "",
       "invalid URL: percent-escape \"%2F\" in host"},
      {"escaped at", "x%40evil.example.tessaral.org", "",
       "invalid URL: percent-escape \"%40\" in host"},
      {"escaped dot, lower case", "x%2etessaral.org", "",
       "invalid URL: percent-escape \"%2e\" in host"},
      {"escaped colon beside UTF-8", "m%C3%BC%3A1.tessaral.org", "",
       "invalid URL: percent-escape \"%3A\" in host"},
      {"broken escape", "m%C3%B.tessaral.org", "",
       "invalid URL: broken percent-escape \"%B.\" in host"},
      {"escape cut short", "m\xC3\xBC%C", "", "invalid URL: broken percent-escape \"%C\" in host"},
  });
}

// Calls the decoding step on its own, without the conversion, so the result is still UTF-8 and not
// an A-label.
TEST(DecodeHostEscapesTest, DecodesEscapesOutsideAsciiAndNamesTheFirstOfAnAsciiByte) {
  EXPECT_EQ("m\xC3\xBCnchen", testsupport::valueOrEmpty(decodeHostEscapes("m%C3%bcnchen")));
  // C3 and BC lie outside ASCII and are passed over; "%2f" is the first escape of an ASCII byte,
  // so it is named and "%40" is not.
  EXPECT_EQ("invalid URL: percent-escape \"%2f\" in host",
            testsupport::errorText(decodeHostEscapes("m%C3%BC%2f%40.tessaral.org")));
}

}  // namespace
}  // namespace configloader::probe
