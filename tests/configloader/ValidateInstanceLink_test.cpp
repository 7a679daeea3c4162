// Tests of the instance link check, its probe against the local test instance included.
#include "configloader/ValidateInstanceLink.h"

#include <gtest/gtest.h>
#include <uriparser/Uri.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configloader/HttpGetStatusCode.h"
#include "support/result_text.h"
#include "support/test_instance.h"

namespace configloader {
namespace {

using namespace std::string_literals;

// Expected whenever a link parses but its host is not accepted as a service domain or a name below
// one. "XYZ" is a literal part of the message.
const std::string kDomainError =
    "This tool only supports uploading to XYZ.tessaral.org or XYZ.tessaral.net";

// A case fills either link or error and leaves the other empty. The input is a std::string so that
// it can carry a NUL byte.
struct LinkCase {
  const char* name;
  std::string input;
  std::string link;   // expected on success
  std::string error;  // expected error; empty for success
};

// Both sides are compared in each case, so a refusal must also yield no link and a success no
// error text.
void expectCase(const LinkCase& c) {
  SCOPED_TRACE(c.name);
  const Result<std::string> r = normalizeInstanceLink(c.input);
  EXPECT_EQ(c.error, testsupport::errorText(r));
  EXPECT_EQ(c.link, testsupport::valueOrEmpty(r));
}

TEST(NormalizeInstanceLinkTest, AcceptsHostsUnderAServiceDomain) {
  const LinkCase cases[] = {
      {"https with path and query", "https://rhineland.tessaral.org/some/path?x=1",
       "https://rhineland.tessaral.org", ""},
      {"http becomes https", "http://rhineland.tessaral.org", "https://rhineland.tessaral.org", ""},
      {"other scheme becomes https", "ftp://rhineland.tessaral.org",
       "https://rhineland.tessaral.org", ""},
      {"network-path reference", "//rhineland.tessaral.org", "https://rhineland.tessaral.org", ""},
      {"trailing slash", "https://rhineland.tessaral.org/", "https://rhineland.tessaral.org", ""},
      {"fragment dropped", "https://rhineland.tessaral.org#top", "https://rhineland.tessaral.org",
       ""},
      {"capitals before the domain kept", "https://RhineLand.tessaral.org/",
       "https://RhineLand.tessaral.org", ""},
      {"the first domain itself", "https://tessaral.org", "https://tessaral.org", ""},
      {"the second domain itself", "https://tessaral.net", "https://tessaral.net", ""},
      {"two labels under the second domain", "https://a.b.tessaral.net", "https://a.b.tessaral.net",
       ""},
      {"user information excluded", "https://user:pw@rhineland.tessaral.org/x",
       "https://rhineland.tessaral.org", ""},
      {"raw UTF-8 escaped in upper case", "https://m\xC3\xBCnchen.tessaral.org",
       "https://m%C3%BCnchen.tessaral.org", ""},
      {"typed non-ASCII escape upper-cased", "https://m%c3%bcnchen.tessaral.org",
       "https://m%C3%BCnchen.tessaral.org", ""},
      {"raw UTF-8 in the dropped path", "https://rhineland.tessaral.org/m\xC3\xBC",
       "https://rhineland.tessaral.org", ""},
  };
  for (const LinkCase& c : cases) {
    expectCase(c);
  }
}

TEST(NormalizeInstanceLinkTest, RefusesHostsOutsideTheServiceDomains) {
  const LinkCase cases[] = {
      {"host without scheme is a path", "rhineland.tessaral.org", "", kDomainError},
      {"host and slash without scheme", "rhineland.tessaral.org/", "", kDomainError},
      {"scheme and colon without slashes", "https:rhineland.tessaral.org", "", kDomainError},
      {"user information without slashes", "user:pw@rhineland.tessaral.org", "", kDomainError},
      {"explicit port", "https://rhineland.tessaral.org:443", "", kDomainError},
      {"empty port", "https://rhineland.tessaral.org:/", "", kDomainError},
      {"domain in capitals", "https://rhineland.TESSARAL.ORG", "", kDomainError},
      {"domain partly in capitals", "https://rhineland.Tessaral.org", "", kDomainError},
      {"domain glued to a label", "https://eviltessaral.org", "", kDomainError},
      {"domain followed by more", "https://x.tessaral.org.evil.example", "", kDomainError},
      {"trailing dot", "https://x.tessaral.org.", "", kDomainError},
      {"domain only in user information", "https://x.tessaral.org@evil.example", "", kDomainError},
      {"other top-level domain", "https://x.tessaral.com", "", kDomainError},
      {"empty text", "", "", kDomainError},
      {"scheme and empty host", "https://", "", kDomainError},
      {"empty network-path reference", "//", "", kDomainError},
      {"IPv6 literal", "https://[::1]/ledgera", "", kDomainError},
      {"IPvFuture literal naming the domain", "https://[v1.x.tessaral.org]", "", kDomainError},
      {"IPv4 address", "https://127.0.0.1", "", kDomainError},
  };
  for (const LinkCase& c : cases) {
    expectCase(c);
  }
}

// Escapes of bytes up to 0x7F are refused, while those from 0x80 on are kept. In "m%C3%BC%40" the
// first two therefore pass and "%40" is named. The message quotes the escape as typed, so "%2e"
// stays in small letters. This check comes before the domain test: "x.tessaral%2Eorg" gets the
// escape error, not the domain error.
TEST(NormalizeInstanceLinkTest, RefusesEscapesOfAsciiBytesInTheHost) {
  const LinkCase cases[] = {
      {"escaped slash", "https://evil.example%2F.tessaral.org", "",
       "invalid URL: percent-escape \"%2F\" in host"},
      {"escaped letter", "https://%41.tessaral.org", "",
       "invalid URL: percent-escape \"%41\" in host"},
      {"lower-case hex quoted as typed", "https://x%2e.tessaral.org", "",
       "invalid URL: percent-escape \"%2e\" in host"},
      {"escaped dot inside the domain", "https://x.tessaral%2Eorg", "",
       "invalid URL: percent-escape \"%2E\" in host"},
      {"escaped NUL", "//%00.tessaral.org", "", "invalid URL: percent-escape \"%00\" in host"},
      {"highest ASCII escape", "https://x%7F.tessaral.org", "",
       "invalid URL: percent-escape \"%7F\" in host"},
      {"first offending escape named", "https://m%C3%BC%40.tessaral.org", "",
       "invalid URL: percent-escape \"%40\" in host"},
  };
  for (const LinkCase& c : cases) {
    expectCase(c);
  }
}

// The host that is contacted is the host's ASCII form: it must be a host name
// too. Each of these would otherwise be sent as a CONNECT target naming
// another host (or no host).
TEST(NormalizeInstanceLinkTest, RefusesHostsWhoseAsciiFormIsNoHostName) {
  const LinkCase cases[] = {
      {"fullwidth at and solidus", "https://x\uFF20evil.com\uFF0F.tessaral.org", "",
       "invalid URL: host \"x%EF%BC%A0evil.com%EF%BC%8F.tessaral.org\" is "
       "\"x@evil.com/.tessaral.org\" in ASCII, which is no host name"},
      {"the same typed escaped", "https://x%ef%bc%a0evil.com%EF%BC%8F.tessaral.org/", "",
       "invalid URL: host \"x%EF%BC%A0evil.com%EF%BC%8F.tessaral.org\" is "
       "\"x@evil.com/.tessaral.org\" in ASCII, which is no host name"},
      {"fullwidth colon", "https://evil.com\uFF1A443.tessaral.org", "",
       "invalid URL: host \"evil.com%EF%BC%9A443.tessaral.org\" is "
       "\"evil.com:443.tessaral.org\" in ASCII, which is no host name"},
      {"account of", "https://evil.com\u2100.tessaral.org", "",
       "invalid URL: host \"evil.com%E2%84%80.tessaral.org\" is "
       "\"evil.coma/c.tessaral.org\" in ASCII, which is no host name"},
      {"small commercial at", "https://x\uFE6Bevil.com.tessaral.net", "",
       "invalid URL: host \"x%EF%B9%ABevil.com.tessaral.net\" is "
       "\"x@evil.com.tessaral.net\" in ASCII, which is no host name"},
      {"no UTF-8", "https://x%80.tessaral.org", "",
       "invalid URL: host \"x%80.tessaral.org\" has no ASCII form: string encoding error"},
  };
  for (const LinkCase& c : cases) {
    expectCase(c);
  }
}

TEST(NormalizeInstanceLinkTest, ReportsSyntaxErrorsOnOneLineWithTheirPosition) {
  const LinkCase cases[] = {
      {"space in the host", "https://a b.tessaral.org", "",
       "invalid URL: unexpected character \"\\x20\" at position 9"},
      {"tab", "https://x.tessaral.org\t", "",
       "invalid URL: unexpected character \"\\x09\" at position 22"},
      {"line feed", "https://x.tessaral.org\n/ledgera", "",
       "invalid URL: unexpected character \"\\x0A\" at position 22"},
      {"control byte", "https://x\x01.tessaral.org", "",
       "invalid URL: unexpected character \"\\x01\" at position 9"},
      {"NUL byte", "https://x.tessaral.org\0.evil.example"s, "",
       "invalid URL: unexpected character \"\\x00\" at position 22"},
      {"DEL byte", "https://x.tessaral.org\x7F", "",
       "invalid URL: unexpected character \"\\x7F\" at position 22"},
      {"backslash", "https://x.tessaral.org\\ledgera", "",
       "invalid URL: unexpected character \"\\x5C\" at position 22"},
      {"position counts typed bytes", "https://m\xC3\xBC nchen.tessaral.org", "",
       "invalid URL: unexpected character \"\\x20\" at position 11"},
      {"space in the path", "https://x.tessaral.org/a b", "",
       "invalid URL: unexpected character \"\\x20\" at position 24"},
      {"unclosed IPv6 literal", "https://[::1", "",
       "invalid URL: unexpected end of text at position 12"},
      {"broken escape", "https://x%2.tessaral.org", "",
       "invalid URL: unexpected character \".\" at position 11"},
  };
  for (const LinkCase& c : cases) {
    expectCase(c);
  }
}

// Only the prefix and the character range are checked here, not the full wording.
TEST(NormalizeInstanceLinkTest, ErrorOfANonAsciiPortIsOneLine) {
  const Result<std::string> r = normalizeInstanceLink("https://x.tessaral.org:\xC3\xBC");
  EXPECT_EQ("", testsupport::valueOrEmpty(r));
  EXPECT_TRUE(testsupport::errorText(r).starts_with("invalid URL: ")) << testsupport::errorText(r);
  for (const char c : testsupport::errorText(r)) {
    // Where char is signed, a byte such as 0xC3 would be negative. The cast gives 195, which the
    // failure message then prints as a number.
    const auto byte = static_cast<unsigned char>(c);
    // 0x20 to 0x7E is printable ASCII. Line feeds and raw bytes of the typed port fall outside it,
    // so the message stays on one line.
    EXPECT_TRUE(byte >= 0x20 && byte < 0x7F)
        << "byte " << int{byte} << " in " << testsupport::errorText(r);
  }
}

/// Frees what uriparser allocated for one parse.
class UriMembers {
 public:
  // Keeps the pointer without owning the structure itself, so the guard must be destroyed before
  // the UriUriA it points to.
  explicit UriMembers(UriUriA* uri) : uri_(uri) {}
  // A copy would free the same members a second time.
  UriMembers(const UriMembers&) = delete;
  UriMembers& operator=(const UriMembers&) = delete;
  ~UriMembers() { uriFreeUriMembersA(uri_); }

 private:
  UriUriA* uri_;
};

// A range points into the parsed text, with afterLast one past its end, and a null first means
// that the component is absent. Absent and empty both become "" here, so callers that must tell
// them apart look at first themselves.
std::string rangeText(const UriTextRangeA& range) {
  return range.first == nullptr ? std::string() : std::string(range.first, range.afterLast);
}

// The returned link must mean, to an independent parse, exactly the host that
// passed the domain test: https, that host, no port, user, path or query.
TEST(NormalizeInstanceLinkTest, ReturnedLinkReparsesToTheSameHost) {
  const char* inputs[] = {
      "https://rhineland.tessaral.org/some/path?x=1", "//RhineLand.tessaral.org",
      "http://user:pw@a.b.tessaral.net/x#y",          "https://tessaral.org",
      "https://m\xC3\xBCnchen.tessaral.org",          "https://m%c3%bcnchen.tessaral.org",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    const Result<std::string> r = normalizeInstanceLink(input);
    // Stops before r->data() is used on a result without a value.
    ASSERT_EQ("", testsupport::errorText(r));
    UriUriA uri{};
    const char* errorPos = nullptr;
    // The parser does not copy the text: the ranges in uri point into the string held by r, which
    // must stay alive and unchanged until the last check.
    ASSERT_EQ(URI_SUCCESS, uriParseSingleUriExA(&uri, r->data(), r->data() + r->size(), &errorPos));
    // Created after uri and therefore destroyed before it, also when a later check ends the test
    // early.
    const UriMembers members(&uri);
    EXPECT_EQ("https", rangeText(uri.scheme));
    EXPECT_EQ(r->substr(std::string_view("https://").size()), rangeText(uri.hostText));
    // Null means absent, which is stricter than empty: a link ending in a bare ":" or "?" would
    // give an empty range that is not null.
    EXPECT_EQ(nullptr, uri.portText.first);
    EXPECT_EQ(nullptr, uri.userInfo.first);
    EXPECT_EQ(nullptr, uri.pathHead);
    EXPECT_EQ(nullptr, uri.query.first);
    EXPECT_EQ(nullptr, uri.fragment.first);
  }
}

/// Probes against the local test instance, which this process reaches
/// through its proxy. Each case uses a host of its own, so routes and logged
/// requests of one case never meet another's.
class ValidateInstanceLinkProbeTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture and calls this before each test body, so probes are made only
  // after the process has been set up to use the instance.
  void SetUp() override { instance_.useFromThisProcess(); }

  /// The requests the instance logged for `host`.
  testsupport::TestInstance instance_;
};

// Stands for an answer that came back with a failing status; a probe that got no answer reports
// the transport error instead.
const std::string kNoLedgera = "The tessaral subdomain does not contain a ledgera path";

// A final status below 400 passes: 399 is accepted, 400 is not. Redirects are followed first, so a
// 302 leading to a 200 passes and logs two requests. A host without routes is answered with 404
// and fails like the others.
TEST_F(ValidateInstanceLinkProbeTest, JudgesTheLedgeraAnswer) {
  // This local Route pairs a path with its answer and hides the support type of the same name,
  // which needs its qualifier here.
  struct Route {
    std::string path;
    testsupport::Route answer;
  };
  const struct Case {
    const char* name;
    std::string host;
    std::vector<Route> routes;
    std::string error;
    // Number of requests the instance should log for the host, counting each redirect that is
    // followed.
    std::size_t requests;
  } cases[] = {
      {"200 passes", "ok.tessaral.org", {{"/ledgera", testsupport::answering(200)}}, "", 1},
      {"302 then 200 passes",
       "moved.tessaral.org",
       {{"/ledgera", testsupport::redirecting(302, "https://moved.tessaral.org/ledgera/")},
        {"/ledgera/", testsupport::answering(200)}},
       "",
       2},
      {"399 passes", "odd.tessaral.net", {{"/ledgera", testsupport::answering(399)}}, "", 1},
      {"403 fails",
       "forbidden.tessaral.org",
       {{"/ledgera", testsupport::answering(403)}},
       kNoLedgera,
       1},
      {"400 fails", "bad.tessaral.org", {{"/ledgera", testsupport::answering(400)}}, kNoLedgera, 1},
      {"no route answers 404", "empty.tessaral.org", {}, kNoLedgera, 1},
      {"500 fails",
       "broken.tessaral.org",
       {{"/ledgera", testsupport::answering(500)}},
       kNoLedgera,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The routes must be in place before the call, because the probe runs inside
    // ValidateInstanceLink.
    for (const Route& route : c.routes) {
      instance_.setRoute(c.host, route.path, route.answer);
    }
    // The typed path and query are there to be ignored: the first logged path must be "/ledgera",
    // not "/start".
    const Result<std::string> r = ValidateInstanceLink("https://" + c.host + "/start?x=1");
    EXPECT_EQ(c.error, testsupport::errorText(r));
    EXPECT_EQ(c.error.empty() ? "https://" + c.host : "", testsupport::valueOrEmpty(r));
    const std::vector<testsupport::LoggedRequest> requests = instance_.requestsFor(c.host);
    // Also keeps the index 0 below valid. That entry is the request made before a redirect, so the
    // checks after this one hold for the redirected case too.
    ASSERT_EQ(c.requests, requests.size());
    EXPECT_EQ("https", requests[0].scheme);
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/ledgera", requests[0].path);
  }
}

// The probe goes to the host from the normalized link, so a typed "http" is never used and
// capitals reach the server in the Host header.
TEST_F(ValidateInstanceLinkProbeTest, ProbesOverHttpsTheHostAsTyped) {
  const struct Case {
    const char* name;
    std::string input;
    std::string host;
  } cases[] = {
      {"http typed", "http://plain.tessaral.org/x?y", "plain.tessaral.org"},
      {"capitals kept", "https://RhineLand.tessaral.org", "RhineLand.tessaral.org"},
      {"network-path reference", "//relative.tessaral.net", "relative.tessaral.net"},
      {"user information left out", "https://user:pw@secret.tessaral.org", "secret.tessaral.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instance_.setRoute(c.host, "/ledgera", testsupport::answering(200));
    const Result<std::string> r = ValidateInstanceLink(c.input);
    EXPECT_EQ("", testsupport::errorText(r));
    EXPECT_EQ("https://" + c.host, testsupport::valueOrEmpty(r));
    const std::vector<testsupport::LoggedRequest> requests = instance_.requestsFor(c.host);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("https", requests[0].scheme);
    EXPECT_EQ("/ledgera", requests[0].path);
    // header() is compared as an optional, so a missing Host header would differ from an empty
    // one.
    EXPECT_EQ(std::optional<std::string>(c.host), requests[0].header("Host"));
    // "user:pw@" in the input must not turn into credentials sent to the server.
    EXPECT_EQ(std::nullopt, requests[0].header("Authorization"));
  }
}

// The same address is fetched directly with HttpGetStatusCode, and its error text must come back
// from ValidateInstanceLink without added words.
TEST_F(ValidateInstanceLinkProbeTest, PassesTransportErrorsOnUnchanged) {
  const struct Case {
    const char* name;
    std::string host;
    // The lambdas below capture nothing, so they convert to this plain function pointer and get
    // the instance as an argument.
    void (*arrange)(testsupport::TestInstance&, const std::string& host);
  } cases[] = {
      {"untrusted certificate", "untrusted.tessaral.org",
       [](testsupport::TestInstance& ti, const std::string& host) {
         ti.setCert(host, "untrusted");
       }},
      {"proxy refuses", "refused.tessaral.org",
       [](testsupport::TestInstance& ti, const std::string& host) { ti.setProxy(host, "refuse"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The route would answer 200, so a failure can only come from the certificate or proxy setting
    // arranged next.
    instance_.setRoute(c.host, "/ledgera", testsupport::answering(200));
    c.arrange(instance_, c.host);
    const Result<int> probe = HttpGetStatusCode("https://" + c.host + "/ledgera");
    // If the direct request succeeded, both error texts could be empty and the comparison below
    // would pass without testing anything.
    ASSERT_NE("", testsupport::errorText(probe));
    const Result<std::string> r = ValidateInstanceLink("https://" + c.host);
    EXPECT_EQ(testsupport::errorText(probe), testsupport::errorText(r));
    EXPECT_EQ("", testsupport::valueOrEmpty(r));
  }
}

// A host typed with letters outside ASCII is checked and kept escaped; the
// probe reaches it under its ASCII form, which the proxy and the server see.
TEST_F(ValidateInstanceLinkProbeTest, ProbesANonAsciiHostUnderItsAsciiForm) {
  // The returned link keeps the escaped host, while the connection uses the ASCII form. Fullwidth
  // letters map to plain ones, so the third host is contacted as "evil.tessaral.net".
  const struct Case {
    const char* name;
    std::string input;
    std::string link;
    std::string ascii;
  } cases[] = {
      {"raw UTF-8", "https://m\xC3\xBCnchen.tessaral.org/x", "https://m%C3%BCnchen.tessaral.org",
       "xn--mnchen-3ya.tessaral.org"},
      {"escaped in lower case", "https://m%c3%bcnchen.tessaral.org",
       "https://m%C3%BCnchen.tessaral.org", "xn--mnchen-3ya.tessaral.org"},
      {"fullwidth letters", "https://\uFF45\uFF56\uFF49\uFF4C.tessaral.net",
       "https://%EF%BD%85%EF%BD%96%EF%BD%89%EF%BD%8C.tessaral.net", "evil.tessaral.net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instance_.setRoute(c.ascii, "/ledgera", testsupport::answering(200));
    // The first two cases share one ASCII host, and the logs grow over the whole test. Counting
    // from a starting value checks what this one call added.
    const std::size_t before = instance_.proxyTargets().size();
    const std::size_t requestsBefore = instance_.requestsFor(c.ascii).size();
    const Result<std::string> r = ValidateInstanceLink(c.input);
    EXPECT_EQ("", testsupport::errorText(r));
    EXPECT_EQ(c.link, testsupport::valueOrEmpty(r));
    const std::vector<std::string> targets = instance_.proxyTargets();
    // Exactly one new proxy target is expected, and back() below is then the one from this call.
    ASSERT_EQ(before + 1, targets.size());
    // The proxy is asked for host and port together, and 443 is the default port of https.
    EXPECT_EQ(c.ascii + ":443", targets.back());
    const std::vector<testsupport::LoggedRequest> requests = instance_.requestsFor(c.ascii);
    ASSERT_EQ(requestsBefore + 1, requests.size());
    EXPECT_EQ("/ledgera", requests.back().path);
  }
}

// The inputs cover the different grounds for refusal: foreign domain, port, escaped ASCII byte,
// syntax error and an ASCII form that is no host name.
TEST_F(ValidateInstanceLinkProbeTest, RefusedLinksMakeNoRequest) {
  const char* inputs[] = {"https://evil.example/ledgera",
                          "https://x.tessaral.org:443",
                          "https://%41.tessaral.org",
                          "https://a b.tessaral.org",
                          "https://x\uFF20evil.example\uFF0F.tessaral.org",
                          "https://x%EF%BC%A0evil.example%EF%BC%8F.tessaral.org",
                          "https://evil.example\uFF1A443.tessaral.org",
                          "https://evil.example\u2100.tessaral.org",
                          "https://x%40evil.example%2F.tessaral.org",
                          "https://evil.example%3A443.tessaral.org"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    // Any error text satisfies this line, even one from a failed probe. The checks after the loop
    // are what show that the links were refused before a connection was tried.
    EXPECT_NE("", testsupport::errorText(ValidateInstanceLink(input)));
  }
  EXPECT_TRUE(instance_.requests().empty());
  // A tunnel can be requested from the proxy without a request following it, so an empty request
  // log alone would not be enough.
  EXPECT_EQ(std::vector<std::string>{}, instance_.proxyTargets());
}

}  // namespace
}  // namespace configloader
