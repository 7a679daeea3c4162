// Every request of the probe has a connection of its own, which the probe
// closes when the request ends, also where the server would keep it open.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "configloader/HttpGetStatusCode.h"
#include "support/result_text.h"
#include "support/test_instance.h"

namespace configloader {
namespace {

using testsupport::answering;
using testsupport::redirecting;
using testsupport::Route;

// How long the close of a connection may take to pass through the proxy to
// the server. It is waited for, not slept: a close seen earlier ends the wait.
constexpr std::chrono::seconds kCloseDeadline{5};

Route keptAlive(Route route) {
  route.mode = "keep_alive";
  return route;
}

class ProbeConnectionTest : public testing::Test {
 protected:
  void SetUp() override { instance_.useFromThisProcess(); }

  /// The connections of `connections` that the client has not closed by the deadline.
  std::set<int> leftOpen(const std::set<int>& connections) const {
    const auto deadline = std::chrono::steady_clock::now() + kCloseDeadline;
    while (true) {
      const std::vector<int> closed = instance_.closedConnections();
      std::set<int> open;
      for (const int connection : connections) {
        if (std::find(closed.begin(), closed.end(), connection) == closed.end()) {
          open.insert(connection);
        }
      }
      if (open.empty() || std::chrono::steady_clock::now() > deadline) {
        return open;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  /// Probes `url`, expecting `status` after `requests` requests, each on a
  /// connection of its own that the probe closed.
  void expectEveryConnectionClosed(const std::string& url, int status, std::size_t requests) {
    SCOPED_TRACE(url);
    const std::size_t before = instance_.requests().size();
    const Result<int> result = HttpGetStatusCode(url);
    EXPECT_EQ("", testsupport::errorText(result));
    EXPECT_EQ(status, testsupport::valueOrEmpty(result));
    const std::vector<testsupport::LoggedRequest> all = instance_.requests();
    ASSERT_EQ(before + requests, all.size());
    std::set<int> connections;
    for (std::size_t i = before; i < all.size(); ++i) {
      connections.insert(all[i].connection);
    }
    EXPECT_EQ(requests, connections.size()) << "requests shared a connection";
    EXPECT_EQ(std::set<int>{}, leftOpen(connections)) << "connections the probe left open";
  }

  testsupport::TestInstance instance_;
};

TEST_F(ProbeConnectionTest, ClosesTheConnectionOfEachOfTheFourProbesOfARun) {
  const std::string host = "kept.tessaral.org";
  instance_.setRoute(host, "/ledgera", keptAlive(answering(200)));
  instance_.setRoute(host, "/institution/42", keptAlive(answering(200)));
  // The dialogue checks both answers, then the whole record checks them again.
  for (const char* path : {"/ledgera", "/institution/42", "/ledgera", "/institution/42"}) {
    expectEveryConnectionClosed("https://" + host + path, 200, 1);
  }
}

TEST_F(ProbeConnectionTest, ClosesTheConnectionOfEachRequestOfARedirectChain) {
  const std::string host = "chain.tessaral.org";
  instance_.setRoute(host, "/a", keptAlive(redirecting(302, "/b")));
  instance_.setRoute(host, "/b", keptAlive(redirecting(301, "https://other.tessaral.net/c")));
  instance_.setRoute("other.tessaral.net", "/c", keptAlive(redirecting(307, "/d")));
  instance_.setRoute("other.tessaral.net", "/d", keptAlive(answering(204)));
  expectEveryConnectionClosed("https://" + host + "/a", 204, 4);
}

// An HTTP/2 connection outlives an ended request of it, unlike an HTTP/1.1
// one, which curl closes when a transfer stops before the body.
TEST_F(ProbeConnectionTest, ClosesTheConnectionOfEachHttp2Request) {
  ASSERT_TRUE(instance_.http2Available()) << "Python's h2 package is missing (python3-h2)";
  const std::string host = "h2.tessaral.org";
  instance_.serveOverHttp2(host);
  instance_.serveOverHttp2("h2-other.tessaral.net");
  instance_.setRoute(host, "/ledgera", answering(200));
  instance_.setRoute(host, "/a", redirecting(302, "/b"));
  instance_.setRoute(host, "/b", redirecting(301, "https://h2-other.tessaral.net/c"));
  instance_.setRoute("h2-other.tessaral.net", "/c", answering(204));
  for (int probe = 1; probe <= 4; ++probe) {
    SCOPED_TRACE("probe " + std::to_string(probe));
    expectEveryConnectionClosed("https://" + host + "/ledgera", 200, 1);
  }
  expectEveryConnectionClosed("https://" + host + "/a", 204, 3);
  for (const testsupport::LoggedRequest& request : instance_.requests()) {
    EXPECT_TRUE(request.http2) << request.path;
  }
}

TEST_F(ProbeConnectionTest, ClosesAPlainHttpConnection) {
  instance_.setRoute("plain.tessaral.org", "/", keptAlive(answering(200)));
  expectEveryConnectionClosed("http://plain.tessaral.org/", 200, 1);
}

}  // namespace
}  // namespace configloader
