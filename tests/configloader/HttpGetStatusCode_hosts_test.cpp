// The probe contacts the host a URL names and no other: a host outside ASCII
// is reached under its ASCII form, and no host, typed or sent in a Location,
// reaches another host through its IDNA form or a decoded escape. What is
// contacted is read from the test proxy's log of CONNECT targets.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "configloader/HttpGetStatusCode.h"
#include "platform/quote.h"
#include "support/result_text.h"
#include "support/test_instance.h"

namespace configloader {
namespace {

using testsupport::answering;
using testsupport::redirecting;

struct HostCase {
  const char* name;
  std::string host;       ///< as it stands in the URL
  std::string contacted;  ///< the host contacted for it; "" for none
  std::string cause;      ///< the cause after "GET URL: "; "" when the probe succeeds
};

/// How a host reaches the probe.
enum class Way { kTyped, kLocation, kNetworkPathLocation };

class ProbeHostTest : public testing::Test {
 protected:
  void SetUp() override { instance_.useFromThisProcess(); }

  /// Probes `c.host` the given way; checks the error and every host contacted.
  void expectCase(const HostCase& c, Way way) {
    const std::string url = "https://" + c.host + "/page";
    std::string probed = url;
    std::string failed = url;
    std::vector<std::string> contacted;
    if (way != Way::kTyped) {
      // A host of its own per case and way, so that no route of one meets another's.
      const std::string from = "from" + std::to_string(next_++) + ".tessaral.org";
      const std::string location = way == Way::kLocation ? url : "//" + c.host + "/page";
      instance_.setRoute(from, "/", redirecting(302, location));
      probed = "https://" + from + "/";
      failed = location;
      contacted.push_back(from + ":443");
    }
    if (!c.contacted.empty()) {
      instance_.setRoute(c.contacted, "/page", answering(200));
      contacted.push_back(c.contacted + ":443");
    }
    const std::size_t before = instance_.proxyTargets().size();
    const Result<int> result = HttpGetStatusCode(probed);
    if (c.cause.empty()) {
      EXPECT_EQ("", testsupport::errorText(result));
      EXPECT_EQ(200, testsupport::valueOrEmpty(result));
    } else {
      EXPECT_EQ("GET " + platform::escapeBytes(failed) + ": " + c.cause,
                testsupport::errorText(result));
      EXPECT_EQ(0, testsupport::valueOrEmpty(result));
    }
    const std::vector<std::string> targets = instance_.proxyTargets();
    EXPECT_EQ(contacted, std::vector<std::string>(targets.begin() + before, targets.end()));
  }

  void expectCases(const std::vector<HostCase>& cases) {
    for (const HostCase& c : cases) {
      for (const auto& [way, name] :
           {std::pair{Way::kTyped, "typed"}, std::pair{Way::kLocation, "in a Location"},
            std::pair{Way::kNetworkPathLocation, "in a network-path Location"}}) {
        SCOPED_TRACE(std::string(c.name) + ", " + name);
        expectCase(c, way);
      }
    }
  }

  testsupport::TestInstance instance_;
  int next_ = 0;
};

TEST_F(ProbeHostTest, ReachesAHostOutsideAsciiUnderItsAsciiForm) {
  expectCases({
      {"raw UTF-8", "m\xC3\xBCnchen.tessaral.org", "xn--mnchen-3ya.tessaral.org", ""},
      {"escaped UTF-8", "m%C3%BCnchen.tessaral.org", "xn--mnchen-3ya.tessaral.org", ""},
      {"escaped in lower case", "m%c3%bcnchen.tessaral.net", "xn--mnchen-3ya.tessaral.net", ""},
  });
}

// Each host here turns into a delimiter-laden name in its IDNA form
// ("x@evil.example/.tessaral.org"); sent as the CONNECT target, that name
// reaches evil.example through any proxy that reads it as a URL authority.
TEST_F(ProbeHostTest, NeverReachesAnotherHostThroughTheIdnaForm) {
  const std::string noHostName = " in ASCII, which is no host name";
  expectCases({
      {"fullwidth at and solidus",
       "x\xEF\xBC\xA0"
       "evil.example\xEF\xBC\x8F.tessaral.org",
       "",
       "invalid URL: host \"x\\xEF\\xBC\\xA0evil.example\\xEF\\xBC\\x8F.tessaral.org\" is "
       "\"x@evil.example/.tessaral.org\"" +
           noHostName},
      {"the same escaped", "x%EF%BC%A0evil.example%EF%BC%8F.tessaral.org", "",
       "invalid URL: host \"x\\xEF\\xBC\\xA0evil.example\\xEF\\xBC\\x8F.tessaral.org\" is "
       "\"x@evil.example/.tessaral.org\"" +
           noHostName},
      {"fullwidth colon",
       "evil.example\xEF\xBC\x9A"
       "443.tessaral.org",
       "",
       "invalid URL: host \"evil.example\\xEF\\xBC\\x9A443.tessaral.org\" is "
       "\"evil.example:443.tessaral.org\"" +
           noHostName},
      {"account of", "evil.example\xE2\x84\x80.tessaral.org", "",
       "invalid URL: host \"evil.example\\xE2\\x84\\x80.tessaral.org\" is "
       "\"evil.examplea/c.tessaral.org\"" +
           noHostName},
      {"small commercial at",
       "x\xEF\xB9\xAB"
       "evil.example.tessaral.org",
       "",
       "invalid URL: host \"x\\xEF\\xB9\\xABevil.example.tessaral.org\" is "
       "\"x@evil.example.tessaral.org\"" +
           noHostName},
      {"fullwidth number sign", "evil.example\xEF\xBC\x83.tessaral.org", "",
       "invalid URL: host \"evil.example\\xEF\\xBC\\x83.tessaral.org\" is "
       "\"evil.example#.tessaral.org\"" +
           noHostName},
  });
}

// An escape of an ASCII byte means that byte inside the host: never a
// delimiter that would end the host early and start another one.
TEST_F(ProbeHostTest, NeverReachesAnotherHostThroughAnEscapedAsciiByte) {
  expectCases({
      {"escaped at and solidus", "x%40evil.example%2F.tessaral.org", "", "Bad hostname"},
      {"escaped at, lower case", "x%40evil.example.tessaral.org", "", "Bad hostname"},
      {"escaped colon", "evil.example%3a443.tessaral.org", "", "Bad hostname"},
      {"escaped solidus and dots", "evil.example%2F%2E%2E.tessaral.org", "", "Bad hostname"},
      {"escaped question mark", "evil.example%3F.tessaral.org", "", "Bad hostname"},
      {"escaped dot is a dot of the same host", "ok%2Etessaral.org", "ok.tessaral.org", ""},
  });
}

}  // namespace
}  // namespace configloader
