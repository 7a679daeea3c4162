// Tests of the status probe against the local test instance.
#include "configloader/HttpGetStatusCode.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "support/process_state.h"
#include "support/result_text.h"
#include "support/roots.h"
#include "support/temp_dir.h"
#include "support/test_instance.h"

namespace configloader {

using platform::Fd;
namespace {

using testsupport::answering;
using testsupport::redirecting;
using testsupport::Route;

constexpr const char* kHost = "probe.tessaral.org";
constexpr const char* kUserAgent = "tessaral-uploader";

std::string httpsUrl(std::string_view path) {
  return "https://" + std::string(kHost) + std::string(path);
}

bool isOneLine(const std::string& text) {
  return !text.empty() && text.find_first_of("\r\n") == std::string::npos;
}

/// Checks an error that curl's own text ends: it names the request as `request` (its bytes
/// quoted) and then a cause, all on one line of printable ASCII. The cause is curl's wording,
/// which differs between libcurl versions, so only its presence is checked.
void expectRequestThenCause(const std::string& request, const std::string& error) {
  const std::string prefix = "GET " + request + ": ";
  ASSERT_EQ(prefix, error.substr(0, prefix.size())) << error;
  EXPECT_LT(prefix.size(), error.size()) << "no cause after the request: " << error;
  const auto unquoted =
      std::find_if(error.begin(), error.end(), [](char c) { return c < 0x20 || c >= 0x7f; });
  EXPECT_EQ(error.end(), unquoted) << "unquoted byte " << int(*unquoted) << " in: " << error;
}

/// Every request carries the user agent and nothing of ours but Host and, where due, Referer.
void expectOnlyOurHeaders(const std::vector<testsupport::LoggedRequest>& requests) {
  const std::set<std::string> allowed = {"Host", "User-Agent", "Referer"};
  for (const auto& request : requests) {
    SCOPED_TRACE(request.scheme + "://" + request.host + request.path);
    EXPECT_EQ(kUserAgent, request.header("User-Agent").value_or("<none>"));
    for (const auto& [name, value] : request.headers) {
      EXPECT_TRUE(allowed.count(name)) << "unexpected header " << name << ": " << value;
    }
  }
}

/// Output of a command, all of it.
std::string runCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, n);
    }
    ::pclose(pipe);
  }
  return output;
}

/// Makes `folder` a folder of roots in OpenSSL's layout holding `caFile`
/// under its subject hash; false when the hash cannot be had.
bool writeHashedRoots(const std::string& folder, const std::string& caFile) {
  const std::string hash = testsupport::subjectHash(caFile);
  if (hash.empty()) {
    return false;
  }
  testsupport::writeFile(folder + "/" + hash + ".0", testsupport::readFile(caFile));
  return true;
}

/// Sets SSL_CERT_FILE and SSL_CERT_DIR to the values given, unsetting each that is empty.
void setRootsEnvironment(testsupport::ScopedEnv& env, const std::string& certFile,
                         const std::string& certDir) {
  for (const auto& [name, value] :
       {std::pair{"SSL_CERT_FILE", certFile}, std::pair{"SSL_CERT_DIR", certDir}}) {
    if (value.empty()) {
      env.unset(name);
    } else {
      env.set(name, value);
    }
  }
}

/// Output of `command`, run by sh in a private mount namespace in which each
/// pair's first path is bound over its second; nullopt where no such namespace
/// can be made (it needs root).
std::optional<std::string> runInMountNamespace(
    const std::vector<std::pair<std::string, std::string>>& binds, const std::string& command) {
  if (::geteuid() != 0) {
    return std::nullopt;
  }
  std::string script;
  for (const auto& [source, target] : binds) {
    script += "mount --bind " + source + " " + target + " && ";
  }
  const std::string ready = "namespace-ready\n";
  const std::string output = runCommand(
      "unshare -m sh -c '" + script + "echo namespace-ready && exec " + command + "' 2>/dev/null");
  if (!output.starts_with(ready)) {
    return std::nullopt;
  }
  return output.substr(ready.size());
}

class HttpGetStatusCodeTest : public testing::Test {
 protected:
  void SetUp() override { instance_.useFromThisProcess(); }

  /// Routes /hop1 ... /hop<count> on kHost, each a 302 to the next; /hop<count+1> answers 200.
  void addRedirectChain(int count) {
    for (int i = 1; i <= count; ++i) {
      instance_.setRoute(kHost, "/hop" + std::to_string(i),
                         redirecting(302, httpsUrl("/hop" + std::to_string(i + 1))));
    }
    instance_.setRoute(kHost, "/hop" + std::to_string(count + 1), answering(200));
  }

  testsupport::TestInstance instance_;
  testsupport::ScopedEnv env_;  // after instance_: undone before the instance restores its own
};

TEST_F(HttpGetStatusCodeTest, ReturnsTheStatusOfTheFinalResponse) {
  struct RouteAt {
    const char* host;  // nullptr: the case's own host
    const char* path;
    Route route;
  };
  struct Case {
    const char* name;
    std::vector<RouteAt> routes;
    int status;
    size_t requests;
  };
  const Case cases[] = {
      {"301 to a 200",
       {{nullptr, "/start", redirecting(301, "/end")}, {nullptr, "/end", answering(200)}},
       200,
       2},
      {"302 to another host",
       {{nullptr, "/start", redirecting(302, "https://other.tessaral.net/end")},
        {"other.tessaral.net", "/end", answering(200)}},
       200,
       2},
      {"303, 307 and 308 in a row",
       {{nullptr, "/start", redirecting(303, "/b")},
        {nullptr, "/b", redirecting(307, "/c")},
        {nullptr, "/c", redirecting(308, "/d")},
        {nullptr, "/d", answering(204)}},
       204,
       4},
      {"302 without Location is final", {{nullptr, "/start", answering(302)}}, 302, 1},
      {"300 is not followed", {{nullptr, "/start", redirecting(300, "/end")}}, 300, 1},
      {"404 is a successful probe", {{nullptr, "/start", answering(404)}}, 404, 1},
      {"500 is a successful probe", {{nullptr, "/start", answering(500)}}, 500, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = "case" + std::to_string(&c - cases) + ".tessaral.org";
    for (const RouteAt& r : c.routes) {
      instance_.setRoute(r.host ? r.host : host, r.path, r.route);
    }
    const size_t before = instance_.requests().size();
    const Result<int> result = HttpGetStatusCode("https://" + host + "/start");
    EXPECT_EQ("", testsupport::errorText(result));
    EXPECT_EQ(c.status, testsupport::valueOrEmpty(result));
    EXPECT_EQ(c.requests, instance_.requests().size() - before);
  }
}

// libcurl 7.88 reads freed memory at a folded header line right after the status line of an
// answer that came after another on the same handle. Under AddressSanitizer this process's own
// probes are the check; otherwise valgrind's run of the probe tool.
TEST_F(HttpGetStatusCodeTest, ReadsAFoldedHeaderLineAfterARedirectWithoutAMemoryError) {
  instance_.setRoute(kHost, "/folded", redirecting(302, "/folded-end"));
  instance_.setRoute(kHost, "/folded-end", answering(200, "folded_header"));
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    // libcurl 7.88 refuses the line; another may take it.
    const Result<int> result = HttpGetStatusCode(httpsUrl("/folded"));
    if (result) {
      EXPECT_EQ(200, *result);
    } else {
      expectRequestThenCause(httpsUrl("/folded-end"), testsupport::errorText(result));
    }
  }
#ifndef __SANITIZE_ADDRESS__
  if (runCommand("command -v valgrind").empty()) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  const std::string output =
      runCommand("valgrind -q --error-exitcode=99 " TESSARAL_PROBE_TOOL " " + httpsUrl("/folded") +
                 " " + httpsUrl("/folded") + " 2>&1; echo exit $?");
  EXPECT_TRUE(output.ends_with("exit 0\n")) << output;
#endif
}

TEST_F(HttpGetStatusCodeTest, FollowsNineRedirects) {
  addRedirectChain(9);
  const Result<int> result = HttpGetStatusCode(httpsUrl("/hop1"));
  EXPECT_EQ("", testsupport::errorText(result));
  EXPECT_EQ(200, testsupport::valueOrEmpty(result));
  const auto requests = instance_.requests();
  ASSERT_EQ(10u, requests.size());
  EXPECT_EQ("/hop10", requests.back().path);
  expectOnlyOurHeaders(requests);
}

TEST_F(HttpGetStatusCodeTest, StopsAtTheTenthRedirectAnswer) {
  addRedirectChain(10);
  const Result<int> result = HttpGetStatusCode(httpsUrl("/hop1"));
  EXPECT_EQ(0, testsupport::valueOrEmpty(result));
  EXPECT_EQ("GET " + httpsUrl("/hop11") + ": stopped after 10 redirects",
            testsupport::errorText(result));
  const auto requests = instance_.requests();
  ASSERT_EQ(10u, requests.size());
  EXPECT_EQ("/hop10", requests.back().path);
}

TEST_F(HttpGetStatusCodeTest, SendsTheUserAgentAndARefererOnlyWhereDue) {
  instance_.setRoute(kHost, "/a?q=1", redirecting(301, "/b"));
  instance_.setRoute(kHost, "/b", redirecting(302, "https://other.tessaral.org/c"));
  instance_.setRoute("other.tessaral.org", "/c", redirecting(307, "http://plain.tessaral.org/d"));
  instance_.setRoute("plain.tessaral.org", "/d", redirecting(302, httpsUrl("/e")));
  instance_.setRoute(kHost, "/e", answering(200));

  const Result<int> result = HttpGetStatusCode(httpsUrl("/a?q=1#part"));
  EXPECT_EQ("", testsupport::errorText(result));
  EXPECT_EQ(200, testsupport::valueOrEmpty(result));

  struct Expected {
    const char* name;
    const char* scheme;
    const char* path;
    std::optional<std::string> referer;
  };
  const Expected expected[] = {
      {"the first request has none", "https", "/a?q=1", std::nullopt},
      {"without the fragment", "https", "/b", httpsUrl("/a?q=1")},
      {"to another host", "https", "/c", httpsUrl("/b")},
      {"none from https to http", "http", "/d", std::nullopt},
      {"from http to https", "https", "/e", "http://plain.tessaral.org/d"},
  };
  const auto requests = instance_.requests();
  ASSERT_EQ(std::size(expected), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(expected[i].scheme, requests[i].scheme);
    EXPECT_EQ(expected[i].path, requests[i].path);
    EXPECT_EQ(expected[i].referer, requests[i].header("Referer"));
  }
  expectOnlyOurHeaders(requests);
}

TEST_F(HttpGetStatusCodeTest, KeepsNoCookies) {
  instance_.setRoute(kHost, "/login", redirecting(302, "/home", "session=1; Path=/"));
  instance_.setRoute(kHost, "/home", answering(200));
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const Result<int> result = HttpGetStatusCode(httpsUrl("/login"));
    EXPECT_EQ("", testsupport::errorText(result));
    EXPECT_EQ(200, testsupport::valueOrEmpty(result));
  }
  const auto requests = instance_.requests();
  ASSERT_EQ(4u, requests.size());
  for (const auto& request : requests) {
    EXPECT_EQ(std::nullopt, request.header("Cookie")) << request.path;
  }
}

TEST_F(HttpGetStatusCodeTest, TakesTheProxyForTheSchemeFromEitherSpelling) {
  // localhost: should the proxy be skipped, the request stays on this machine.
  struct Case {
    const char* name;
    const char* variable;  // the only proxy variable left set
    const char* url;
    const char* proxyTarget;
  };
  const Case cases[] = {
      {"http via http_proxy", "http_proxy", "http://localhost/page", "http://localhost/page"},
      {"http via HTTP_PROXY", "HTTP_PROXY", "http://localhost/page", "http://localhost/page"},
      {"https via https_proxy", "https_proxy", "https://localhost/page", "localhost:443"},
      {"https via HTTPS_PROXY", "HTTPS_PROXY", "https://localhost/page", "localhost:443"},
  };
  instance_.setRoute("localhost", "/page", answering(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
      if (std::string_view(name) != c.variable) {
        env.unset(name);
      }
    }
    const size_t before = instance_.proxyTargets().size();
    const Result<int> result = HttpGetStatusCode(c.url);
    EXPECT_EQ("", testsupport::errorText(result));
    EXPECT_EQ(200, testsupport::valueOrEmpty(result));
    const auto targets = instance_.proxyTargets();
    ASSERT_EQ(before + 1, targets.size());
    EXPECT_EQ(c.proxyTarget, targets.back());
  }
}

TEST_F(HttpGetStatusCodeTest, GoesDirectToHostsInNoProxy) {
  env_.set("NO_PROXY", "127.0.0.1");
  instance_.setRoute("127.0.0.1", "/page", answering(200));
  const Result<int> result =
      HttpGetStatusCode("https://127.0.0.1:" + std::to_string(instance_.httpsPort()) + "/page");
  EXPECT_EQ("", testsupport::errorText(result));
  EXPECT_EQ(200, testsupport::valueOrEmpty(result));
  EXPECT_EQ(1u, instance_.requests().size());
  EXPECT_TRUE(instance_.proxyTargets().empty());
}

TEST_F(HttpGetStatusCodeTest, TrustsTheRootsNamedByTheEnvironmentInstead) {
  const std::string dir = instance_.caFile().substr(0, instance_.caFile().rfind('/'));
  const std::string otherCa = dir + "/other-ca.pem";
  testsupport::TempDir rootsDir;
  ASSERT_TRUE(writeHashedRoots(rootsDir.path(), instance_.caFile()));

  struct Case {
    const char* name;
    const char* certKind;  // "" for the test CA's certificate
    std::string certFile;  // SSL_CERT_FILE; unset when empty
    std::string certDir;   // SSL_CERT_DIR; unset when empty
    int status;
  };
  const Case cases[] = {
      {"the test CA in SSL_CERT_FILE", "", instance_.caFile(), "", 200},
      {"the test CA in SSL_CERT_DIR", "", "", rootsDir.path(), 200},
      {"the test CA in SSL_CERT_DIR, another in SSL_CERT_FILE", "", otherCa, rootsDir.path(), 200},
      {"the system roots when neither is set", "", "", "", 0},
      {"a certificate from an untrusted CA", "untrusted", instance_.caFile(), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = std::string("ca") + std::to_string(&c - cases) + ".tessaral.org";
    instance_.setRoute(host, "/", answering(200));
    if (*c.certKind != '\0') {
      instance_.setCert(host, c.certKind);
    }
    testsupport::ScopedEnv env;
    setRootsEnvironment(env, c.certFile, c.certDir);
    const std::string url = "https://" + host + "/";
    const Result<int> result = HttpGetStatusCode(url);
    EXPECT_EQ(c.status, testsupport::valueOrEmpty(result));
    if (c.status == 0) {
      EXPECT_TRUE(isOneLine(testsupport::errorText(result))) << testsupport::errorText(result);
      EXPECT_TRUE(testsupport::errorText(result).starts_with("GET " + url + ": "))
          << testsupport::errorText(result);
      EXPECT_NE(std::string::npos, testsupport::errorText(result).find("certificate"))
          << testsupport::errorText(result);
    } else {
      EXPECT_EQ("", testsupport::errorText(result));
    }
  }
}

TEST_F(HttpGetStatusCodeTest, TrustsTheSameRootsForAnHttpsProxy) {
  testsupport::TempDir rootsDir;
  ASSERT_TRUE(writeHashedRoots(rootsDir.path(), instance_.caFile()));
  const std::string otherCa =
      instance_.caFile().substr(0, instance_.caFile().rfind('/')) + "/other-ca.pem";
  const std::string proxy = instance_.tlsProxyUrl();

  struct Case {
    const char* name;
    std::string certFile;  // SSL_CERT_FILE; unset when empty
    std::string certDir;   // SSL_CERT_DIR; unset when empty
    int status;
  };
  const Case cases[] = {
      {"the test CA in SSL_CERT_FILE", instance_.caFile(), "", 200},
      {"the test CA in SSL_CERT_DIR", "", rootsDir.path(), 200},
      {"another CA in SSL_CERT_FILE", otherCa, "", 0},
      {"the system roots when neither is set", "", "", 0},
  };
  instance_.setRoute(kHost, "/", answering(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    env.set("https_proxy", proxy);
    setRootsEnvironment(env, c.certFile, c.certDir);
    const size_t before = instance_.proxyTargets().size();
    const Result<int> result = HttpGetStatusCode(httpsUrl("/"));
    EXPECT_EQ(c.status, testsupport::valueOrEmpty(result));
    if (c.status == 0) {
      const std::string start = "GET " + httpsUrl("/") + ": via proxy " + proxy + ": ";
      EXPECT_TRUE(testsupport::errorText(result).starts_with(start))
          << testsupport::errorText(result);
      EXPECT_NE(std::string::npos, testsupport::errorText(result).find("certificate"))
          << testsupport::errorText(result);
      EXPECT_EQ(before, instance_.proxyTargets().size()) << "a CONNECT went through";
    } else {
      EXPECT_EQ("", testsupport::errorText(result));
      EXPECT_EQ(before + 1, instance_.proxyTargets().size());
    }
  }
}

TEST_F(HttpGetStatusCodeTest, RefusesOtherSchemesWithoutTouchingFiles) {
  testsupport::TempDir dir;
  const std::string secret = dir / "secret";
  testsupport::writeFile(secret, "not for the network\n");
  const std::string fileUrl = "file://" + secret;
  instance_.setRoute(kHost, "/to-ftp", redirecting(302, "ftp://" + std::string(kHost) + "/x"));
  instance_.setRoute(kHost, "/to-file", redirecting(301, fileUrl));

  struct Case {
    const char* name;
    std::string url;
    std::string failedUrl;  // the request the error names
    size_t requests;        // requests the server sees
  };
  const Case cases[] = {
      {"an ftp URL", "ftp://" + std::string(kHost) + "/x", "ftp://" + std::string(kHost) + "/x", 0},
      {"a file URL", fileUrl, fileUrl, 0},
      {"a redirect to ftp", httpsUrl("/to-ftp"), "ftp://" + std::string(kHost) + "/x", 1},
      {"a redirect to a file", httpsUrl("/to-file"), fileUrl, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    const size_t before = instance_.requests().size();

    const Result<int> result = HttpGetStatusCode(c.url);
    EXPECT_EQ(0, testsupport::valueOrEmpty(result));
    EXPECT_TRUE(isOneLine(testsupport::errorText(result))) << testsupport::errorText(result);
    EXPECT_TRUE(testsupport::errorText(result).starts_with("GET " + c.failedUrl + ": "))
        << testsupport::errorText(result);
    EXPECT_EQ(c.requests, instance_.requests().size() - before);
    char event[4096];
    EXPECT_LT(::read(watch.get(), event, sizeof event), 0) << "the file was opened";
  }
}

TEST_F(HttpGetStatusCodeTest, ReturnsTheParserErrorForWhatIsNoUrl) {
  const char* const cases[] = {"https://", "not a url", "ht tp://probe.tessaral.org/"};
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    const Result<int> result = HttpGetStatusCode(url);
    EXPECT_EQ(0, testsupport::valueOrEmpty(result));
    EXPECT_TRUE(isOneLine(testsupport::errorText(result))) << testsupport::errorText(result);
  }
  EXPECT_TRUE(instance_.requests().empty());
}

TEST_F(HttpGetStatusCodeTest, ReturnsAtTheEndOfTheHeadersOfAnEndlessBody) {
  instance_.setRoute(kHost, "/stream", answering(200, "endless_body"));
  const Result<int> result = HttpGetStatusCode(httpsUrl("/stream"));
  EXPECT_EQ("", testsupport::errorText(result));
  EXPECT_EQ(200, testsupport::valueOrEmpty(result));
}

TEST_F(HttpGetStatusCodeTest, StartsEveryErrorWithTheRequest) {
  struct Case {
    const char* name;
    std::string url;
    std::string request;  ///< how the error names the request
  };
  const std::string longUrl = httpsUrl("/") + std::string(8'000'000, 'a');
  const Case cases[] = {
      {"a host curl refuses", "https://exa mple.tessaral.org/", "https://exa mple.tessaral.org/"},
      {"an escaped slash in the host", "https://a%2fb.tessaral.org/",
       "https://a%2fb.tessaral.org/"},
      {"a control byte in the path", "https://probe.tessaral.org/\x1b[2J",
       "https://probe.tessaral.org/\\x1B[2J"},
      {"a URL longer than curl takes", longUrl, longUrl},
      {"no host", "https://", "https://"},
      {"a port out of range", "https://probe.tessaral.org:65536/",
       "https://probe.tessaral.org:65536/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<int> result = HttpGetStatusCode(c.url);
    EXPECT_EQ(0, testsupport::valueOrEmpty(result));
    expectRequestThenCause(c.request, testsupport::errorText(result));
  }
  EXPECT_TRUE(instance_.requests().empty());
}

TEST_F(HttpGetStatusCodeTest, QuotesTheBytesOfALocation) {
  struct Case {
    const char* name;
    int redirects;         ///< plain ones before the answer that carries `location`
    std::string location;  ///< sent in the last redirect answer
    std::string request;   ///< how the error names the location
    std::string cause;     ///< the program's own cause; empty where it is curl's
  };
  // A Location is shown up to its first 200 bytes, then the number of bytes left out.
  const std::string longPath = "/" + std::string(89'999, 'a');
  const std::string shownPath = "/" + std::string(199, 'a');
  std::string escapedHost;
  for (int i = 0; i < 1000; ++i) {
    escapedHost += "%FF";
  }
  const std::string shownEscapedHost =
      "http://" + escapedHost.substr(0, 193) + "... (2821 more bytes)";
  const Case cases[] = {
      {"at the redirect limit", 9, "/end\x1b]0;owned\x07X\x7f\\",
       "/end\\x1B]0;owned\\x07X\\x7F\\x5C", "stopped after 10 redirects"},
      {"in a Location that is no URL", 0, "https://bad\x1bhost.tessaral.org/\a",
       "https://bad\\x1Bhost.tessaral.org/\\x07", ""},
      {"a long Location at the redirect limit", 9, longPath, shownPath + "... (89800 more bytes)",
       "stopped after 10 redirects"},
      {"a Location one byte too long", 9, shownPath + "b", shownPath + "... (1 more byte)",
       "stopped after 10 redirects"},
      {"a Location of the longest length shown whole", 9, shownPath, shownPath,
       "stopped after 10 redirects"},
      {"a long Location cut before the character it would split", 9,
       "/" + std::string(198, 'a') + "\xc3\xbc" + std::string(10, 'b'),
       "/" + std::string(198, 'a') + "... (12 more bytes)", "stopped after 10 redirects"},
      {"a long Location cut before the four-byte character it would split", 9,
       "/" + std::string(196, 'a') + "\xf0\x9f\x98\x80" + std::string(10, 'b'),
       "/" + std::string(196, 'a') + "... (14 more bytes)", "stopped after 10 redirects"},
      {"a long Location that is no URL", 0, "https://bad\x1bhost.tessaral.org" + longPath,
       "https://bad\\x1Bhost.tessaral.org/" + std::string(170, 'a') + "... (89829 more bytes)", ""},
      // The host's refusal quotes the host cut as the Location is.
      {"a long host without an ASCII form", 0, "http://" + escapedHost + ".tessaral.org/",
       shownEscapedHost, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    addRedirectChain(c.redirects);
    instance_.setRoute(kHost, "/hop" + std::to_string(c.redirects + 1),
                       redirecting(302, c.location));
    const Result<int> result = HttpGetStatusCode(httpsUrl("/hop1"));
    EXPECT_EQ(0, testsupport::valueOrEmpty(result));
    if (c.cause.empty()) {
      expectRequestThenCause(c.request, testsupport::errorText(result));
    } else {
      EXPECT_EQ("GET " + c.request + ": " + c.cause, testsupport::errorText(result));
    }
    // Each piece a server sent at most 200 bytes, each byte four at most when escaped.
    EXPECT_LT(testsupport::errorText(result).size(), 2 * (4 * 200 + 40) + 200);
  }
  // A carriage return inside a Location: some libcurl versions refuse the
  // header, others hand it over; either way the error is one quoted line.
  addRedirectChain(9);
  instance_.setRoute(kHost, "/hop10", redirecting(302, "/end\rX"));
  const Result<int> withReturn = HttpGetStatusCode(httpsUrl("/hop1"));
  EXPECT_EQ(0, testsupport::valueOrEmpty(withReturn));
  const std::string returnError = testsupport::errorText(withReturn);
  EXPECT_TRUE(returnError == "GET /end\\x0DX: stopped after 10 redirects" ||
              returnError.starts_with("GET " + httpsUrl("/hop10") + ": "))
      << returnError;
  expectRequestThenCause(returnError.substr(4, returnError.find(": ") - 4), returnError);
  // A request to a long Location that fails names it the same way (the server drops a request
  // of more than 64 KiB).
  instance_.setRoute(kHost, "/to-long", redirecting(302, longPath));
  const Result<int> result = HttpGetStatusCode(httpsUrl("/to-long"));
  EXPECT_EQ(0, testsupport::valueOrEmpty(result));
  const std::string error = testsupport::errorText(result);
  const std::string start = "GET " + httpsUrl(shownPath.substr(0, 200 - httpsUrl("").size())) +
                            "... (" + std::to_string(httpsUrl(longPath).size() - 200) +
                            " more bytes): ";
  EXPECT_TRUE(error.starts_with(start)) << error.substr(0, 400);
  EXPECT_LT(error.size(), start.size() + 200) << error.substr(0, 400);
}

TEST_F(HttpGetStatusCodeTest, SaysWhenTheProxyFailedAndHidesItsPassword) {
  // A port on 127.0.0.1 that is bound but not listening: connecting is refused.
  const Fd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::bind(closed.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&address), &length));
  const std::string closedPort = std::to_string(ntohs(address.sin_port));
  const std::string ours = instance_.proxyUrl();
  const std::string oursWithUser =
      "http://museum:Winter2026@" + ours.substr(std::string_view("http://").size());
  const std::string oursShown =
      "http://museum:***@" + ours.substr(std::string_view("http://").size());
  instance_.setProxy("refused.tessaral.org", "refuse");
  instance_.setProxy("dropped.tessaral.org", "close");
  instance_.setCert("stranger.tessaral.org", "untrusted");

  struct Case {
    const char* name;
    const char* variable;  ///< the proxy variable set to `proxy`
    std::string proxy;
    std::string url;
    std::string errorStart;  ///< what the error starts with
    bool atProxy = true;     ///< false: a failure past the proxy, or without one
  };
  const Case cases[] = {
      {"a proxy that refuses connections", "https_proxy", "http://127.0.0.1:" + closedPort,
       httpsUrl("/"), "GET " + httpsUrl("/") + ": via proxy http://127.0.0.1:" + closedPort + ": "},
      {"a plain http request to a proxy that refuses connections", "http_proxy",
       "http://127.0.0.1:" + closedPort, "http://probe.tessaral.org/",
       "GET http://probe.tessaral.org/: via proxy http://127.0.0.1:" + closedPort + ": "},
      {"a proxy that refuses the CONNECT", "https_proxy", ours, "https://refused.tessaral.org/",
       "GET https://refused.tessaral.org/: via proxy " + ours +
           ": CONNECT tunnel failed, response 403"},
      {"a proxy that drops the CONNECT", "https_proxy", ours, "https://dropped.tessaral.org/",
       "GET https://dropped.tessaral.org/: via proxy " + ours + ": "},
      {"a proxy URL of an unknown scheme with a password", "https_proxy",
       "htp://museum:Winter2026@proxy.example:3128", httpsUrl("/"),
       "GET " + httpsUrl("/") +
           ": via proxy htp://museum:***@proxy.example:3128: unsupported proxy scheme \"htp\""},
      {"an unreachable proxy with a password", "https_proxy",
       "http://museum:Winter2026@127.0.0.1:" + closedPort, httpsUrl("/"),
       "GET " + httpsUrl("/") + ": via proxy http://museum:***@127.0.0.1:" + closedPort + ": "},
      {"a proxy with a password that refuses the CONNECT", "https_proxy", oursWithUser,
       "https://refused.tessaral.org/",
       "GET https://refused.tessaral.org/: via proxy " + oursShown +
           ": CONNECT tunnel failed, response 403"},
      {"an untrusted certificate behind the proxy", "https_proxy", oursWithUser,
       "https://stranger.tessaral.org/", "GET https://stranger.tessaral.org/: ", false},
      {"a host in no_proxy", "no_proxy", "127.0.0.1", "https://127.0.0.1:" + closedPort + "/",
       "GET https://127.0.0.1:" + closedPort + "/: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    env.set(c.variable, c.proxy);
    const Result<int> result = HttpGetStatusCode(c.url);
    EXPECT_EQ(0, testsupport::valueOrEmpty(result));
    EXPECT_TRUE(testsupport::errorText(result).starts_with(c.errorStart))
        << testsupport::errorText(result);
    EXPECT_FALSE(testsupport::errorText(result).ends_with(": "))
        << "no cause: " << testsupport::errorText(result);
    EXPECT_EQ(std::string::npos, testsupport::errorText(result).find("Winter2026"))
        << testsupport::errorText(result);
    EXPECT_EQ(c.atProxy, testsupport::errorText(result).find("proxy") != std::string::npos)
        << testsupport::errorText(result);
  }
}

// curl decides on each chain with the system's bundle and folder, as it was built to find them.
TEST_F(HttpGetStatusCodeTest, TrustsWhatCurlTrustsInTheSystemStore) {
  // Copies of the system's store: the test CA appended to the bundle by hand, added as
  // update-ca-certificates adds one (to the bundle, and under its hash in the folder), hashed
  // into the folder alone, in neither; and one whose bundle is a FIFO.
  testsupport::TempDir store;
  const std::string ca = instance_.caFile();
  const std::string hash = testsupport::subjectHash(ca);
  ASSERT_FALSE(hash.empty());
  const std::string inBundle = store / "in-bundle";
  const std::string inBoth = store / "in-both";
  const std::string inFolder = store / "in-folder";
  const std::string inNeither = store / "in-neither";
  const std::string fifoBundle = store / "fifo-bundle";
  const std::string bundle = "/ca-certificates.crt";
  ASSERT_EQ(
      "",
      runCommand("for d in " + inBundle + " " + inBoth + " " + inFolder + " " + inNeither + " " +
                 fifoBundle + "; do cp -a /etc/ssl/certs $d || exit; done 2>&1 && for d in " +
                 inBundle + " " + inBoth + "; do cat " + ca + " >>$d" + bundle +
                 "; done && for d in " + inBoth + " " + inFolder + "; do cp " + ca + " $d/" + hash +
                 ".0; done && rm " + fifoBundle + bundle + " && mkfifo " + fifoBundle + bundle));

  // What each probe gives: "" for 200, else the cause its error holds, in curl's words, which
  // differ by version ("SSL certificate problem: ...", "SSL certificate OpenSSL verify result:
  // ...").
  using Outcomes = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string store;  ///< bound over /etc/ssl/certs
    std::string proxy;  ///< https_proxy; the fixture's plain one when empty
    Outcomes outcomes;  ///< of the hosts t1, t2 and so on, in order
    bool refusals;      ///< also probes the hosts whose certificates are refused
  };
  const Outcomes trusted = {"", "", "", ""};
  const Outcomes refused(4, "unable to get local issuer certificate");
  // The checks besides the roots are still made: a lapsed certificate, one for clients only and
  // one for another host are refused.
  const Outcomes refusedOtherwise = {"",
                                     "",
                                     "",
                                     "",
                                     "certificate has expired",
                                     "unsuitable certificate purpose",
                                     "no alternative certificate subject name matches target host"};
  const Case cases[] = {
      {"the test CA appended to the bundle by hand", inBundle, "", refusedOtherwise, true},
      {"the test CA appended to the bundle, through an HTTPS proxy", inBundle,
       instance_.tlsProxyUrl(), trusted, false},
      {"the test CA added as update-ca-certificates adds one", inBoth, "", trusted, false},
      {"the test CA hashed into the folder alone", inFolder, "", trusted, false},
      {"the test CA hashed into the folder, through an HTTPS proxy", inFolder,
       instance_.tlsProxyUrl(), trusted, false},
      {"the test CA in neither", inNeither, "", refused, false},
      {"a FIFO as the bundle", fifoBundle, "",
       Outcomes(4, "/etc/ssl/certs/ca-certificates.crt: a FIFO, not a regular file"), false},
  };
  std::string urls;
  for (const char* host : {"t1.tessaral.org", "t2.tessaral.org", "t3.tessaral.org"}) {
    instance_.setRoute(host, "/ledgera", answering(200));
    urls += std::string(" https://") + host + "/ledgera";
  }
  // Served with its intermediate, whose issuer OpenSSL looks up before the test CA's.
  instance_.setRoute("t4.tessaral.org", "/ledgera", answering(200));
  instance_.setCert("t4.tessaral.org", "intermediate");
  urls += " https://t4.tessaral.org/ledgera";
  std::string refusalUrls;
  for (const auto& [host, kind] :
       {std::pair{"t5.tessaral.org", "expired"}, std::pair{"t6.tessaral.org", "clientonly"},
        std::pair{"t7.tessaral.org", "wronghost"}}) {
    instance_.setRoute(host, "/ledgera", answering(200));
    instance_.setCert(host, kind);
    refusalUrls += std::string(" https://") + host + "/ledgera";
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = instance_.requests().size();
    const auto output = runInMountNamespace(
        {{c.store, "/etc/ssl/certs"}}, "env -u SSL_CERT_DIR -u SSL_CERT_FILE " +
                                           (c.proxy.empty() ? "" : "https_proxy=" + c.proxy + " ") +
                                           "timeout 20 " + TESSARAL_PROBE_TOOL + urls +
                                           (c.refusals ? refusalUrls : ""));
    if (!output) {
      GTEST_SKIP() << "cannot make a private mount namespace (unshare -m, mount --bind)";
    }
    std::string expected;
    std::string shown;
    std::istringstream lines(*output);
    for (size_t host = 0; host < c.outcomes.size(); ++host) {
      const std::string url = "https://t" + std::to_string(host + 1) + ".tessaral.org/ledgera";
      expected += c.outcomes[host].empty() ? "200\n\n" : "0\nGET " + url + ": ...\n";
      std::string status;
      std::string error;
      std::getline(lines, status);
      std::getline(lines, error);
      // The cause, where it holds what it should, is compared as "...".
      if (const size_t cause = error.find(c.outcomes[host]);
          !c.outcomes[host].empty() && error.starts_with("GET " + url + ": ") &&
          cause != std::string::npos) {
        error = "GET " + url + ": ...";
      }
      shown += status + "\n" + error + "\n";
    }
    EXPECT_EQ(expected, shown) << *output;
    if (c.store == fifoBundle) {
      EXPECT_EQ(before, instance_.requests().size()) << "a request was sent";
    }
  }
}

TEST_F(HttpGetStatusCodeTest, RefusesRootsThatAreNoFileOrFolderAtOnce) {
  testsupport::TempDir dir;
  const std::string fifo = dir / "roots-fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string file = dir / "roots.pem";
  testsupport::writeFile(file, testsupport::readFile(instance_.caFile()));
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::string cause;
  };
  const Case cases[] = {
      {"a FIFO as SSL_CERT_FILE", "SSL_CERT_FILE", fifo,
       "SSL_CERT_FILE " + fifo + ": a FIFO, not a regular file"},
      {"an endless device as SSL_CERT_FILE", "SSL_CERT_FILE", "/dev/zero",
       "SSL_CERT_FILE /dev/zero: a character device, not a regular file"},
      {"a folder as SSL_CERT_FILE", "SSL_CERT_FILE", dir.path(),
       "SSL_CERT_FILE " + dir.path() + ": a folder, not a regular file"},
      {"a FIFO as SSL_CERT_DIR", "SSL_CERT_DIR", fifo,
       "SSL_CERT_DIR " + fifo + ": a FIFO, not a folder"},
      {"a file as SSL_CERT_DIR", "SSL_CERT_DIR", file,
       "SSL_CERT_DIR " + file + ": a regular file, not a folder"},
      {"a file in the list of SSL_CERT_DIR", "SSL_CERT_DIR", dir.path() + ":/nonexistent:" + file,
       "SSL_CERT_DIR " + file + ": a regular file, not a folder"},
  };
  instance_.setRoute(kHost, "/", answering(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = instance_.proxyTargets().size();
    const std::string other = std::string_view(c.variable) == "SSL_CERT_FILE"
                                  ? "-u SSL_CERT_DIR"
                                  : "SSL_CERT_FILE=" + instance_.caFile();
    // Bounded, as the roots were once read without a bound.
    const std::string output = runCommand("env " + other + " " + c.variable + "=" + c.value +
                                          " timeout 20 " TESSARAL_PROBE_TOOL " " + httpsUrl("/"));
    EXPECT_EQ("0\nGET " + httpsUrl("/") + ": " + c.cause + "\n", output);
    EXPECT_EQ(before, instance_.proxyTargets().size()) << "a request was sent";
  }
}

TEST(HttpGetStatusCodeLookupTest, NamesTheHostThatDoesNotResolve) {
  testsupport::TempDir dir;
  const std::string resolvConf = dir / "resolv.conf";
  testsupport::writeFile(resolvConf, "nameserver 127.0.0.1\n");
  const std::string host = "no-such-host.invalid";
  // No proxy, so that the probe looks the name up itself, and only ever asks 127.0.0.1.
  const auto result = runInMountNamespace(
      {{resolvConf, "/etc/resolv.conf"}},
      "env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy "
      "sh -c \"grep -qx \\\"nameserver 127.0.0.1\\\" /etc/resolv.conf && exec " TESSARAL_PROBE_TOOL
      " https://" +
          host + "/ledgera\"");
  if (!result) {
    GTEST_SKIP() << "cannot make a private mount namespace (unshare -m, mount --bind)";
  }
  const auto newline = result->find('\n');
  ASSERT_NE(std::string::npos, newline) << *result;
  EXPECT_EQ("0", result->substr(0, newline));
  const std::string error =
      result->substr(newline + 1, result->find('\n', newline + 1) - newline - 1);
  EXPECT_TRUE(error.starts_with("GET https://" + host + "/ledgera: ")) << error;
  EXPECT_NE(std::string::npos, error.find(host, error.find(": "))) << error;
  EXPECT_EQ(result->size(), newline + 1 + error.size() + 1) << "more than one line: " << *result;
}

TEST(HttpGetStatusCodeLookupTest, BoundsANameLookupThatIsNeverAnswered) {
  // A name server on a loopback address of its own (127.0.0.1 is the lookup test's above, which
  // wants its port refused) that takes every query and never answers.
  const Fd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::string server;
  for (int last = 1; last < 16 && server.empty(); ++last) {
    const std::string candidate = "127.83.0." + std::to_string(last);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, candidate.c_str(), &address.sin_addr);
    if (::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      server = candidate;
    }
  }
  if (server.empty()) {
    GTEST_SKIP() << "cannot bind a UDP socket to port 53 of a loopback address";
  }
  testsupport::TempDir dir;
  const std::string resolvConf = dir / "resolv.conf";
  // The resolver would wait 30 s for each of five attempts.
  testsupport::writeFile(resolvConf, "nameserver " + server + "\noptions timeout:30 attempts:5\n");
  const std::string url = "https://no-such-host.invalid/ledgera";
  const auto start = std::chrono::steady_clock::now();
  // The outer timeout only keeps a probe that waits for its resolver from holding the suite up.
  const auto result = runInMountNamespace(
      {{resolvConf, "/etc/resolv.conf"}},
      "env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy "
      "timeout 30 " TESSARAL_PROBE_TOOL " --connect-ms 2000 " +
          url);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    GTEST_SKIP() << "cannot make a private mount namespace (unshare -m, mount --bind)";
  }
  EXPECT_EQ("0\nGET " + url + ": connection timed out after 2 s\n", *result);
  // The bound, plus the second the progress check may lag, plus the start of the namespace.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2'000 + 2'000));
}

}  // namespace
}  // namespace configloader
