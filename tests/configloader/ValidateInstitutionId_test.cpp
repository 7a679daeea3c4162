// Tests of the institution ID check against the local test instance.
#include "configloader/ValidateInstitutionId.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "configloader/HttpGetStatusCode.h"
#include "support/result_text.h"
#include "support/test_instance.h"

namespace configloader {
namespace {

// The text expected for each answer in the table below that does not end in a 200. It is compared
// whole, so a change of wording in the check has to be made here as well.
const std::string kNoInstitution =
    "The institution page does not respond with HTTP 200, the institution does not seem to exist";

/// Probes against the local test instance through its proxy. Each case asks
/// under a host of its own, so routes and logged requests never mix.
class ValidateInstitutionIdTest : public ::testing::Test {
 protected:
  // ValidateInstitutionId takes just an ID and a base URL, so the redirection to the test instance
  // has to be in place for the whole process before a test body runs.
  void SetUp() override { instance_.useFromThisProcess(); }

  testsupport::TestInstance instance_;
};

TEST_F(ValidateInstitutionIdTest, JudgesTheInstitutionPage) {
  struct Route {
    std::string path;
    testsupport::Route answer;
  };
  // An empty `error` marks a case that must pass. `firstPath` is the path of the first request
  // alone: in the 301 case it is "/institution/42", not the "/institution/42/" that the redirect
  // leads to.
  const struct Case {
    const char* name;
    std::string host;
    std::int64_t id;
    std::vector<Route> routes;
    std::string error;
    std::string firstPath;
  } cases[] = {
      {"200 passes",
       "ok.tessaral.org",
       42,
       {{"/institution/42", testsupport::answering(200)}},
       "",
       "/institution/42"},
      {"301 then 200 passes",
       "moved.tessaral.org",
       42,
       {{"/institution/42",
         testsupport::redirecting(301, "https://moved.tessaral.org/institution/42/")},
        {"/institution/42/", testsupport::answering(200)}},
       "",
       "/institution/42"},
      {"largest ID in decimal",
       "large.tessaral.net",
       std::numeric_limits<std::int64_t>::max(),
       {{"/institution/9223372036854775807", testsupport::answering(200)}},
       "",
       "/institution/9223372036854775807"},
      {"204 fails",
       "nocontent.tessaral.org",
       42,
       {{"/institution/42", testsupport::answering(204)}},
       kNoInstitution,
       "/institution/42"},
      {"404 fails", "missing.tessaral.org", 42, {}, kNoInstitution, "/institution/42"},
      {"302 without location fails",
       "stuck.tessaral.org",
       42,
       {{"/institution/42", testsupport::answering(302)}},
       kNoInstitution,
       "/institution/42"},
      {"other ID's page does not count",
       "other.tessaral.org",
       7,
       {{"/institution/42", testsupport::answering(200)}},
       kNoInstitution,
       "/institution/7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "404 fails" registers no route at all and relies on how the instance answers a path it does
    // not know.
    for (const Route& route : c.routes) {
      instance_.setRoute(c.host, route.path, route.answer);
    }
    // The base URL ends without a slash; the check itself adds "/institution/" and the ID in
    // decimal, as the logged path further down confirms.
    const Result<std::int64_t> r = ValidateInstitutionId(c.id, "https://" + c.host);
    EXPECT_EQ(c.error, testsupport::errorText(r));
    // A passing check hands its ID back, a failing one leaves the value empty: 42 for "200
    // passes", 0 for "204 fails".
    EXPECT_EQ(c.error.empty() ? c.id : 0, testsupport::valueOrEmpty(r));
    const std::vector<testsupport::LoggedRequest> requests = instance_.requestsFor(c.host);
    // This has to stop the test, because indexing an empty vector below would be undefined
    // behaviour.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ("https", requests[0].scheme);
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ(c.firstPath, requests[0].path);
  }
}

TEST_F(ValidateInstitutionIdTest, RefusesIdsBelowOneWithoutARequest) {
  const struct Case {
    const char* name;
    std::int64_t id;
  } cases[] = {
      {"zero", 0},
      {"negative", -5},
      {"lowest", std::numeric_limits<std::int64_t>::min()},
  };
  // With a 200 ready for any host and path, an ID that got past the range check would be accepted,
  // and the expectations below would fail.
  instance_.setRoute("*", "*", testsupport::answering(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::int64_t> r = ValidateInstitutionId(c.id, "https://rhineland.tessaral.org");
    // Zero gets the same message as the negative IDs, although the text speaks of negative ones
    // only.
    EXPECT_EQ("Institution ID cannot be negative", testsupport::errorText(r));
    EXPECT_EQ(0, testsupport::valueOrEmpty(r));
  }
  EXPECT_TRUE(instance_.requests().empty());
  EXPECT_TRUE(instance_.proxyTargets().empty());
}

TEST_F(ValidateInstitutionIdTest, PassesTransportErrorsOnUnchanged) {
  const std::string host = "untrusted.tessaral.org";
  // The page itself answers 200, which leaves the certificate as the one reason for the call to
  // fail.
  instance_.setRoute(host, "/institution/42", testsupport::answering(200));
  instance_.setCert(host, "untrusted");
  const Result<int> probe = HttpGetStatusCode("https://" + host + "/institution/42");
  // The expected text comes from a direct probe of the same URL, not from a literal. Without this
  // assertion, two calls that both succeeded would compare equal as empty texts and hide a
  // certificate that was accepted.
  ASSERT_NE("", testsupport::errorText(probe));
  const Result<std::int64_t> r = ValidateInstitutionId(42, "https://" + host);
  EXPECT_EQ(testsupport::errorText(probe), testsupport::errorText(r));
  EXPECT_EQ(0, testsupport::valueOrEmpty(r));
}

}  // namespace
}  // namespace configloader
