// Tests of the proxies, no_proxy list and roots the environment sets.
#include "configloader/probe/probe_environment.h"

#include <gtest/gtest.h>

#include <string>

#include "support/process_state.h"

namespace configloader::probe {
namespace {

TEST(ProbeEnvironmentTest, GoesDirectToTheHostsOfNoProxy) {
  struct Case {
    const char* name;
    const char* host;
    const char* list;
    bool direct;
  };
  const Case cases[] = {
      {"an empty list", "x.tessaral.org", "", false},
      {"every host", "x.tessaral.org", "*", true},
      {"the host itself", "x.tessaral.org", "x.tessaral.org", true},
      {"in any case", "X.Tessaral.ORG", "x.tessaral.org", true},
      {"a host below a domain", "x.tessaral.org", "tessaral.org", true},
      {"a host below a domain with a leading dot", "x.tessaral.org", ".tessaral.org", true},
      {"a name that only ends like the domain", "nottessaral.org", "tessaral.org", false},
      {"a domain below the host", "tessaral.org", "x.tessaral.org", false},
      {"trailing dots", "x.tessaral.org.", "tessaral.org.", true},
      {"one of several, commas and blanks", "x.tessaral.org", "example.org, \ttessaral.org", true},
      {"none of several", "x.tessaral.org", "example.org,tessaral.net", false},
      {"a star among others names no host", "x.tessaral.org", "example.org,*", false},
      {"an address", "127.0.0.1", "127.0.0.1", true},
      {"another address", "127.0.0.2", "127.0.0.1", false},
      {"an address in a network", "127.8.9.10", "127.0.0.0/8", true},
      {"an address outside a network", "128.0.0.1", "127.0.0.0/8", false},
      {"an IPv6 address", "[::1]", "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.direct, isInNoProxyList(c.host, c.list));
  }
}

TEST(ProbeEnvironmentTest, HidesTheProxyPassword) {
  struct Case {
    const char* name;
    const char* proxy;
    const char* shown;
  };
  const Case cases[] = {
      {"user and password", "http://museum:Winter2026@proxy.example:3128",
       "http://museum:***@proxy.example:3128"},
      {"no scheme", "museum:Winter2026@proxy.example:3128", "museum:***@proxy.example:3128"},
      {"an @ in the password", "http://museum:Win@ter@proxy.example/",
       "http://museum:***@proxy.example/"},
      {"an empty password", "http://museum:@proxy.example", "http://museum:***@proxy.example"},
      {"a user without password", "http://museum@proxy.example:3128",
       "http://museum@proxy.example:3128"},
      {"no user information", "http://proxy.example:3128", "http://proxy.example:3128"},
      {"a slash in the password", "http://museum:Win/ter@proxy.example:3128",
       "http://museum:***@proxy.example:3128"},
      {"an @ after a colon anywhere", "http://proxy.example/a:b@c", "http://proxy.example/a:***@c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, withoutPassword(c.proxy));
    const std::string text = std::string("for '") + c.proxy + "' failed";
    EXPECT_EQ(std::string("for '") + c.shown + "' failed", hideProxyPassword(text, c.proxy));
  }
  EXPECT_EQ("login museum:*** refused",
            hideProxyPassword("login museum:Winter2026 refused",
                              "http://museum:Winter2026@proxy.example"));
}

TEST(ProbeEnvironmentTest, TakesTheProxyOfTheScheme) {
  testsupport::ScopedEnv env;
  env.set("https_proxy", "http://lower-secure:1");
  env.set("HTTPS_PROXY", "http://upper-secure:1");
  env.unset("http_proxy");
  env.set("HTTP_PROXY", "http://upper-plain:1");
  EXPECT_EQ("http://lower-secure:1", proxyFor("https"));
  EXPECT_EQ("http://upper-plain:1", proxyFor("http"));
  env.set("https_proxy", "");
  EXPECT_EQ("http://upper-secure:1", proxyFor("https"));
}

TEST(ProbeEnvironmentTest, TrustsTheRootsOfTheEnvironmentAlone) {
  testsupport::ScopedEnv env;
  env.set("SSL_CERT_FILE", "/roots.pem");
  env.unset("SSL_CERT_DIR");
  EXPECT_EQ("/roots.pem", trustedRoots()->file);
  EXPECT_EQ("", trustedRoots()->dir);
  env.unset("SSL_CERT_FILE");
  env.set("SSL_CERT_DIR", "/roots");
  EXPECT_EQ("", trustedRoots()->file);
  EXPECT_EQ("/roots", trustedRoots()->dir);
}

}  // namespace
}  // namespace configloader::probe
