// Tests of the status probe against servers and proxies that misbehave.
// Each ends in a status code or one line of error, within a few times its bound, and no crash.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "configloader/HttpGetStatusCode.h"
#include "platform/fd.h"
#include "support/process_state.h"
#include "support/result_text.h"
#include "support/test_instance.h"

namespace configloader {

using platform::Fd;
namespace {

using namespace std::chrono_literals;
using testsupport::answering;
using testsupport::redirecting;

// Short bounds, so that the cases that run into one end quickly.
const ProbeLimits kShortLimits{1s, 1s, 1s};
// Generous: a case must end within ten times the sum of its bounds.
constexpr auto kGenerousEnd = 10 * (1s + 1s + 1s);

// What a case may arrange besides the test instance; public, as the cases' lambdas use it.
class HostileServersTest : public testing::Test {
 public:
  /// A port on 127.0.0.1 whose listener never accepts and whose queue is full,
  /// so that a further connect is never answered.
  int stalledPort() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(0, ::bind(listener_.get(), raw, sizeof address));
    EXPECT_EQ(0, ::listen(listener_.get(), 0));
    EXPECT_EQ(0, ::getsockname(listener_.get(), raw, &length));
    queued_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(0, ::connect(queued_.get(), raw, sizeof address));
    return ntohs(address.sin_port);
  }

  testsupport::ScopedEnv env_;
  Fd listener_;
  Fd queued_;
};

struct Case {
  const char* name;
  /// Sets the hostile party up; returns the URL to probe.
  std::function<std::string(HostileServersTest&, testsupport::TestInstance&)> arrange;
  int status;
  /// The URL the error names; nullptr for the probed one. Unused when `status` is not 0.
  const char* failedUrl;
  /// Text the cause contains; "" for any.
  const char* causeHas;
  /// Further checks of what the servers saw.
  std::function<void(const testsupport::TestInstance&)> check = nullptr;
};

std::string withRoute(testsupport::TestInstance& instance, const std::string& host,
                      const testsupport::Route& route) {
  instance.setRoute(host, "/", route);
  return "https://" + host + "/";
}

std::string withCert(testsupport::TestInstance& instance, const std::string& host,
                     const char* kind) {
  instance.setCert(host, kind);
  return withRoute(instance, host, answering(200));
}

std::string withProxy(testsupport::TestInstance& instance, const std::string& host,
                      const char* behaviour) {
  instance.setProxy(host, behaviour);
  return withRoute(instance, host, answering(200));
}

TEST_F(HostileServersTest, EndsInAStatusOrOneLineOfError) {
  const Case cases[] = {
      {"TLS completed, then no answer",
       [](auto&, auto& i) {
         return withRoute(i, "silent.tessaral.org", answering(200, "no_answer"));
       },
       0, nullptr, "no response within 1 s"},
      {"headers that never end",
       [](auto&, auto& i) {
         return withRoute(i, "chatty.tessaral.org", answering(200, "endless_headers"));
       },
       0, nullptr, ""},
      {"an endless body",
       [](auto&, auto& i) {
         return withRoute(i, "stream.tessaral.org", answering(200, "endless_body"));
       },
       200, nullptr, ""},
      {"a redirect loop",
       [](auto&, auto& i) {
         i.setRoute("loop.tessaral.org", "/a", redirecting(302, "https://loop.tessaral.org/b"));
         i.setRoute("loop.tessaral.org", "/b", redirecting(302, "https://loop.tessaral.org/a"));
         return std::string("https://loop.tessaral.org/a");
       },
       0, "https://loop.tessaral.org/a", "stopped after 10 redirects",
       [](const auto& i) { EXPECT_EQ(10u, i.requests().size()); }},
      {"a redirect to file://",
       [](auto&, auto& i) {
         return withRoute(i, "to-file.tessaral.org", redirecting(302, "file:///etc/passwd"));
       },
       0, "file:///etc/passwd", "file"},
      {"a redirect to ftp://",
       [](auto&, auto& i) {
         return withRoute(i, "to-ftp.tessaral.org", redirecting(301, "ftp://files.tessaral.org/x"));
       },
       0, "ftp://files.tessaral.org/x", "ftp"},
      {"a redirect to plain http",
       [](auto&, auto& i) {
         i.setRoute("down.tessaral.org", "/plain", answering(202));
         return withRoute(i, "down.tessaral.org",
                          redirecting(302, "http://down.tessaral.org/plain"));
       },
       202, nullptr, "",
       [](const auto& i) {
         const auto requests = i.requests();
         ASSERT_EQ(2u, requests.size());
         EXPECT_EQ("http", requests[1].scheme);
         EXPECT_EQ(std::nullopt, requests[1].header("Referer"));
       }},
      {"an expired certificate",
       [](auto&, auto& i) { return withCert(i, "expired.tessaral.org", "expired"); }, 0, nullptr,
       "certificate"},
      {"a certificate for another host",
       [](auto&, auto& i) { return withCert(i, "elsewhere.tessaral.org", "wronghost"); }, 0,
       nullptr, "certificate"},
      {"a self-signed certificate",
       [](auto&, auto& i) { return withCert(i, "self.tessaral.org", "selfsigned"); }, 0, nullptr,
       "certificate"},
      {"a certificate from an untrusted CA",
       [](auto&, auto& i) { return withCert(i, "stranger.tessaral.org", "untrusted"); }, 0, nullptr,
       "certificate"},
      {"a proxy that refuses the CONNECT",
       [](auto&, auto& i) { return withProxy(i, "refused.tessaral.org", "refuse"); }, 0, nullptr,
       "403"},
      {"a proxy that closes the connection",
       [](auto&, auto& i) { return withProxy(i, "dropped.tessaral.org", "close"); }, 0, nullptr,
       ""},
      {"HTTP/2 headers larger than libcurl takes",
       [](auto&, auto& i) {
         i.serveOverHttp2("h2-big.tessaral.org");
         return withRoute(i, "h2-big.tessaral.org", answering(200, "oversized_headers"));
       },
       0, nullptr, "HTTP/2 response headers too large"},
      {"informational heads without end",
       [](auto&, auto& i) {
         return withRoute(i, "hints.tessaral.org", answering(200, "informational_flood"));
       },
       0, nullptr, "no final response within 1 s, only informational (1xx) ones"},
      {"informational heads without end over HTTP/2",
       [](auto&, auto& i) {
         i.serveOverHttp2("h2-hints.tessaral.org");
         return withRoute(i, "h2-hints.tessaral.org", answering(200, "informational_flood"));
       },
       0, nullptr, "no final response within 1 s, only informational (1xx) ones",
       [](const auto& i) {
         const auto requests = i.requests();
         ASSERT_EQ(1u, requests.size());
         EXPECT_TRUE(requests[0].http2);
       }},
      {"a single informational head, then nothing",
       [](auto&, auto& i) {
         return withRoute(i, "hint.tessaral.org", answering(200, "informational_once"));
       },
       0, nullptr, "no final response within 1 s, only informational (1xx) ones"},
      // curl's limit on header lines or bytes stops these, or on a loaded machine the response
      // bound comes first: either cause names the informational heads.
      {"informational heads without end, faster than the client takes them",
       [](auto&, auto& i) {
         return withRoute(i, "burst.tessaral.org", answering(200, "informational_burst"));
       },
       0, nullptr, ", only informational (1xx) ones"},
      {"informational heads without end, faster than the client takes them, over HTTP/2",
       [](auto&, auto& i) {
         i.serveOverHttp2("h2-burst.tessaral.org");
         return withRoute(i, "h2-burst.tessaral.org", answering(200, "informational_burst"));
       },
       0, nullptr, ", only informational (1xx) ones"},
      {"a TLS handshake that never completes",
       [](auto& test, auto& i) {
         // Straight to the plain server, which waits for a request line that never comes.
         test.env_.set("no_proxy", "127.0.0.1");
         return "https://127.0.0.1:" + std::to_string(i.httpPort()) + "/";
       },
       0, nullptr, "TLS handshake timed out after 1 s"},
      {"a connection that is never accepted",
       [](auto& test, auto&) {
         test.env_.set("no_proxy", "127.0.0.1");
         return "http://127.0.0.1:" + std::to_string(test.stalledPort()) + "/";
       },
       0, nullptr, "connection timed out after 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestInstance instance;  // one per case: its logs are the case's alone
    instance.useFromThisProcess();
    const std::string url = c.arrange(*this, instance);

    const auto start = std::chrono::steady_clock::now();
    const Result<int> result = HttpGetStatusCode(url, kShortLimits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGenerousEnd);

    EXPECT_EQ(c.status, testsupport::valueOrEmpty(result));
    if (c.status != 0) {
      EXPECT_EQ("", testsupport::errorText(result));
    } else {
      const std::string prefix = "GET " + std::string(c.failedUrl ? c.failedUrl : url) + ": ";
      EXPECT_TRUE(testsupport::errorText(result).starts_with(prefix))
          << testsupport::errorText(result);
      EXPECT_GT(testsupport::errorText(result).size(), prefix.size()) << "no cause";
      EXPECT_EQ(std::string::npos, testsupport::errorText(result).find_first_of("\r\n"))
          << testsupport::errorText(result);
      EXPECT_NE(std::string::npos, testsupport::errorText(result).find(c.causeHas, prefix.size()))
          << testsupport::errorText(result);
    }
    if (c.check) {
      c.check(instance);
    }
    env_.unset("no_proxy");
  }
}

}  // namespace
}  // namespace configloader
