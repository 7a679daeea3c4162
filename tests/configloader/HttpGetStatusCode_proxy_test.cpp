// The proxy the environment names is the proxy the probe uses, or the probe
// fails and says why: it never goes to the host directly instead.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                           "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

/// A port on 127.0.0.1 that is bound but does not listen, so that connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(0, ::bind(socket_.get(), raw, sizeof address));
    EXPECT_EQ(0, ::getsockname(socket_.get(), raw, &length));
    port_ = ntohs(address.sin_port);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Fd socket_;
  int port_ = 0;
};

class ProbeProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    instance_.useFromThisProcess();
    for (const char* name : kProxyVariables) {
      env_.unset(name);
    }
  }

  /// "http://museum:PASSWORD@127.0.0.1:<the instance's proxy port>".
  std::string proxyWithUser(const std::string& user, const std::string& password) const {
    const std::string proxy = instance_.proxyUrl();
    return "http://" + user + ":" + password + "@" + proxy.substr(std::string("http://").size());
  }

  testsupport::TestInstance instance_;
  testsupport::ScopedEnv env_;  // after instance_: undone before the instance restores its own
};

TEST_F(ProbeProxyTest, UsesTheNamedProxyOrFailsWithoutGoingDirect) {
  const RefusingPort refusing;
  const std::string proxy = instance_.proxyUrl();
  const std::string hostPort = proxy.substr(std::string("http://").size());
  const std::string httpsUrl = "https://localhost:" + std::to_string(instance_.httpsPort()) + "/x";
  const std::string httpUrl = "http://localhost/x";
  instance_.setRoute("localhost", "/x", answering(200));

  enum class Way { kProxy, kDirect, kNone };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> environment;
    std::string url;
    Way way;            ///< how the request reaches the instance
    std::string error;  ///< "" for a status of 200
  };
  const std::string controlBytes = ": the proxy's password holds a control byte (%00 to %1F)";
  const Case cases[] = {
      {"a line feed in the password",
       {{"https_proxy", proxyWithUser("museum", "s3%0acret")}},
       httpsUrl,
       Way::kNone,
       "GET " + httpsUrl + ": via proxy http://museum:***@" + hostPort + controlBytes},
      {"a carriage return in the password of HTTPS_PROXY",
       {{"HTTPS_PROXY", proxyWithUser("museum", "s3%0Dcret")}},
       httpsUrl,
       Way::kNone,
       "GET " + httpsUrl + ": via proxy http://museum:***@" + hostPort + controlBytes},
      {"a NUL in the password for plain http",
       {{"http_proxy", proxyWithUser("museum", "s3cret%00")}},
       httpUrl,
       Way::kNone,
       "GET " + httpUrl + ": via proxy http://museum:***@" + hostPort + controlBytes},
      {"a NUL in the user name",
       {{"https_proxy", proxyWithUser("mus%00eum", "s3cret")}},
       httpsUrl,
       Way::kNone,
       "GET " + httpsUrl + ": via proxy http://mus%00eum:***@" + hostPort +
           ": the proxy's user name holds a control byte (%00 to %1F)"},
      {"a line feed in the user name of all_proxy",
       {{"all_proxy", proxyWithUser("museum%0a", "s3cret")}},
       httpsUrl,
       Way::kNone,
       "GET " + httpsUrl + ": via proxy http://museum%0a:***@" + hostPort +
           ": the proxy's user name holds a control byte (%00 to %1F)"},
      {"an unknown scheme",
       {{"https_proxy", "htp://museum:s3cret@" + hostPort}},
       httpsUrl,
       Way::kNone,
       "GET " + httpsUrl + ": via proxy htp://museum:***@" + hostPort +
           ": unsupported proxy scheme \"htp\""},
      {"a scheme guessed from the host, as curl guesses it",
       {{"https_proxy", "ftp.localhost:1"}},
       httpsUrl,
       Way::kNone,
       "GET " + httpsUrl + ": via proxy ftp.localhost:1: unsupported proxy scheme \"ftp\""},
      {"an empty https_proxy counts as unset", {{"https_proxy", ""}}, httpsUrl, Way::kDirect, ""},
      {"all_proxy alone", {{"all_proxy", proxy}}, httpsUrl, Way::kProxy, ""},
      {"ALL_PROXY alone", {{"ALL_PROXY", proxy}}, httpsUrl, Way::kProxy, ""},
      {"all_proxy alone for plain http", {{"all_proxy", proxy}}, httpUrl, Way::kProxy, ""},
      {"all_proxy before ALL_PROXY",
       {{"all_proxy", proxy}, {"ALL_PROXY", refusing.url()}},
       httpsUrl,
       Way::kProxy,
       ""},
      {"https_proxy before all_proxy",
       {{"https_proxy", proxy}, {"all_proxy", refusing.url()}},
       httpsUrl,
       Way::kProxy,
       ""},
      {"https_proxy before HTTPS_PROXY",
       {{"https_proxy", proxy}, {"HTTPS_PROXY", refusing.url()}},
       httpsUrl,
       Way::kProxy,
       ""},
      {"an empty https_proxy before HTTPS_PROXY",
       {{"https_proxy", ""}, {"HTTPS_PROXY", proxy}, {"all_proxy", refusing.url()}},
       httpsUrl,
       Way::kProxy,
       ""},
      {"HTTP_PROXY for plain http, not all_proxy",
       {{"HTTP_PROXY", proxy}, {"all_proxy", refusing.url()}},
       httpUrl,
       Way::kProxy,
       ""},
      {"no_proxy applies to all_proxy",
       {{"all_proxy", refusing.url()}, {"no_proxy", "localhost"}},
       httpsUrl,
       Way::kDirect,
       ""},
      {"a proxy that is not used is not checked",
       {{"all_proxy", proxyWithUser("museum", "s3%0acret")}, {"NO_PROXY", "localhost"}},
       httpsUrl,
       Way::kDirect,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    for (const auto& [name, value] : c.environment) {
      env.set(name, value);
    }
    const size_t requestsBefore = instance_.requests().size();
    const size_t targetsBefore = instance_.proxyTargets().size();
    const Result<int> result = HttpGetStatusCode(c.url, ProbeLimits{5s, 5s, 5s});
    EXPECT_EQ(c.error, testsupport::errorText(result));
    EXPECT_EQ(c.error.empty() ? 200 : 0, testsupport::valueOrEmpty(result));
    EXPECT_EQ(c.way == Way::kNone ? 0u : 1u, instance_.requests().size() - requestsBefore)
        << "requests the instance received";
    EXPECT_EQ(c.way == Way::kProxy ? 1u : 0u, instance_.proxyTargets().size() - targetsBefore)
        << "requests through the proxy";
    EXPECT_EQ(std::string::npos, testsupport::errorText(result).find("s3")) << "the password shows";
  }
}

// The proxy's certificate is checked for the proxy's name as for a server's:
// one of the trusted CA that names another host is refused before any CONNECT.
TEST_F(ProbeProxyTest, RefusesAnHttpsProxyWhoseCertificateNamesAnotherHost) {
  const std::string byAddress = instance_.tlsProxyUrl();
  const std::string byName = "https://localhost:" + byAddress.substr(byAddress.rfind(':') + 1);
  instance_.setCert("localhost", "wronghost");
  instance_.setRoute("probe.tessaral.org", "/", answering(200));
  const std::string url = "https://probe.tessaral.org/";

  struct Case {
    const char* name;
    std::string proxy;
    bool refused;
  };
  const Case cases[] = {
      {"a certificate that names the proxy's address", byAddress, false},
      {"a certificate that names another host", byName, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    env.set("https_proxy", c.proxy);
    const size_t targetsBefore = instance_.proxyTargets().size();
    const Result<int> result = HttpGetStatusCode(url, ProbeLimits{5s, 5s, 5s});
    if (c.refused) {
      EXPECT_EQ(0, testsupport::valueOrEmpty(result));
      EXPECT_TRUE(testsupport::errorText(result).starts_with("GET " + url + ": via proxy " +
                                                             c.proxy + ": "))
          << testsupport::errorText(result);
      EXPECT_NE(std::string::npos, testsupport::errorText(result).find("localhost"))
          << testsupport::errorText(result);
      EXPECT_EQ(targetsBefore, instance_.proxyTargets().size()) << "a CONNECT went through";
    } else {
      EXPECT_EQ("", testsupport::errorText(result));
      EXPECT_EQ(200, testsupport::valueOrEmpty(result));
      EXPECT_EQ(targetsBefore + 1, instance_.proxyTargets().size());
    }
  }
}

// Through a proxy the tunnel is part of connecting: a CONNECT the proxy takes
// and never answers gets the connect bound, and the error names the proxy.
// The server's own TLS handshake behind an HTTPS proxy keeps the TLS bound.
TEST_F(ProbeProxyTest, BoundsTheTunnelAsConnectingAndTheServersHandshakeAsTls) {
  const ProbeLimits limits{2s, 1s, 1s};
  const std::string stalled = "https://stall.tessaral.org/";
  instance_.setProxy("stall.tessaral.org", "stall");
  instance_.setRoute("stall.tessaral.org", "/", answering(200));
  // The proxy tunnels port 80 to the plain server, which waits for a request line forever.
  const std::string plain = "https://plain.tessaral.org:80/";
  struct Case {
    std::string proxy;
    std::string url;
    std::string error;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {instance_.tlsProxyUrl(), stalled,
       "GET " + stalled + ": via proxy " + instance_.tlsProxyUrl() +
           ": connection timed out after 2 s",
       limits.connect},
      {instance_.proxyUrl(), stalled,
       "GET " + stalled + ": via proxy " + instance_.proxyUrl() +
           ": connection timed out after 2 s",
       limits.connect},
      {instance_.tlsProxyUrl(), plain, "GET " + plain + ": TLS handshake timed out after 1 s",
       limits.tls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.url);
    testsupport::ScopedEnv env;
    env.set("https_proxy", c.proxy);
    const auto start = std::chrono::steady_clock::now();
    const Result<int> result = HttpGetStatusCode(c.url, limits);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, testsupport::valueOrEmpty(result));
    EXPECT_EQ(c.error, testsupport::errorText(result));
    EXPECT_GE(elapsed, c.bound);
    // Well before the whole bound, however loaded the machine.
    EXPECT_LT(elapsed, c.bound + 20s);
  }
}

}  // namespace
}  // namespace configloader
