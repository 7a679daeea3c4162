// Tests of the proxy the environment names, the hosts reached without one, and the password
// hidden in errors.
#include "configloader/probe/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/process_state.h"
#include "support/result_text.h"

namespace configloader::probe {
namespace {

TEST(ProxyTest, ReadsNoProxyAsCurlDoes) {
  struct Case {
    const char* name;
    const char* host;
    const char* list;
    bool direct;
  };
  const Case cases[] = {
      {"every host", "instance.example", "*", true},
      {"the host itself", "instance.example", "other.example, instance.example", true},
      {"a host below", "a.instance.example", "instance.example", true},
      {"a host below a leading dot", "a.instance.example", "\t.instance.example", true},
      {"trailing dots", "instance.example.", "instance.example.", true},
      {"letter case", "Instance.Example", "instance.example", true},
      {"the same ending, not below", "badinstance.example", "instance.example", false},
      {"an empty list", "instance.example", "", false},
      {"an address", "127.0.0.1", "127.0.0.1", true},
      {"an address in a network", "127.1.2.3", "10.0.0.0/8,127.0.0.0/8", true},
      {"an address outside it", "128.0.0.1", "127.0.0.0/8", false},
      {"every address", "203.0.113.9", "0.0.0.0/0", true},
      {"no bits", "127.0.0.1", "127.0.0.1/", false},
      {"too many bits", "127.0.0.1", "127.0.0.1/33", false},
      {"bits with a leading zero", "127.0.0.1", "127.0.0.1/032", false},
      {"bits with a sign", "127.0.0.1", "127.0.0.1/+8", false},
      {"an IPv6 literal", "[::1]", "::1", true},
      {"a domain below the host", "tessaral.org", "x.tessaral.org", false},
      {"none of several", "x.tessaral.org", "example.org,tessaral.net", false},
      {"a star among others names no host", "x.tessaral.org", "example.org,*", false},
      {"another address", "127.0.0.2", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.direct, isInNoProxyList(c.host, c.list));
  }
}

TEST(ProxyTest, HidesTheProxyPassword) {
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
      {"a password that starts with a slash", "http://museum:/Winter@proxy.example",
       "http://museum:***@proxy.example"},
      {"no scheme and a :// in the password", "museum:Win://ter@proxy.example",
       "museum:***@proxy.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, withoutPassword(c.proxy));
    const std::string text = std::string("for '") + c.proxy + "' failed";
    EXPECT_EQ(std::string("for '") + c.shown + "' failed", hideProxyPassword(text, c.proxy));
  }
  // The user and password named on their own.
  for (const std::string password : {"Winter2026", "/Winter2026"}) {
    SCOPED_TRACE(password);
    EXPECT_EQ("login museum:*** refused",
              hideProxyPassword("login museum:" + password + " refused",
                                "http://museum:" + password + "@proxy.example"));
  }
}

TEST(ProxyTest, TakesTheProxyOfTheScheme) {
  testsupport::ScopedEnv env;
  env.set("https_proxy", "http://lower-secure:1");
  env.set("HTTPS_PROXY", "http://upper-secure:1");
  env.unset("http_proxy");
  env.set("HTTP_PROXY", "http://upper-plain:1");
  EXPECT_EQ("http://lower-secure:1", proxyFor("https"));
  EXPECT_EQ("http://upper-plain:1", proxyFor("http"));
  env.set("https_proxy", "");
  EXPECT_EQ("http://upper-secure:1", proxyFor("https"));
  // all_proxy, then ALL_PROXY, where the scheme's own variables name none.
  env.set("all_proxy", "http://lower-all:1");
  env.set("ALL_PROXY", "http://upper-all:1");
  EXPECT_EQ("http://upper-secure:1", proxyFor("https"));
  env.unset("HTTPS_PROXY");
  env.unset("HTTP_PROXY");
  EXPECT_EQ("http://lower-all:1", proxyFor("https"));
  EXPECT_EQ("http://lower-all:1", proxyFor("http"));
  env.set("all_proxy", "");
  EXPECT_EQ("http://upper-all:1", proxyFor("https"));
}

TEST(ProxyTest, ChecksAProxyAsLibcurlReadsIt) {
  constexpr const char* kUserByte = "the proxy's user name holds a control byte (%00 to %1F)";
  constexpr const char* kPasswordByte = "the proxy's password holds a control byte (%00 to %1F)";
  // libcurl's URL parser words its own causes, and its versions word them differently.
  constexpr const char* kCurlsCause = "(libcurl's cause)";
  constexpr const char* kUnclearUserInfo =
      "the proxy URL holds \"@\" where libcurl reads no user name or password; write \"@\", "
      "\"/\", \"?\" and \"#\" in them as %40, %2F, %3F and %23";
  struct Case {
    const char* name;
    const char* proxy;
    const char* scheme;  ///< "" where refused
    const char* error;   ///< "" where taken; kCurlsCause where libcurl words the cause
  };
  const Case cases[] = {
      {"http with user and password", "http://museum:Winter2026@proxy.example:3128", "http", ""},
      {"no scheme is http", "proxy.example:3128", "http", ""},
      {"a scheme in capitals", "HTTPS://proxy.example", "https", ""},
      {"a SOCKS proxy", "socks5h://proxy.example:1080", "socks5h", ""},
      {"DEL and bytes beyond ASCII once decoded", "http://mus%7Feum:%C3%BC@proxy.example", "http",
       ""},
      {"an escaped at sign in the password", "http://museum:a%40b@proxy.example", "http", ""},
      {"an unknown scheme", "htp://proxy.example", "", "unsupported proxy scheme \"htp\""},
      {"a scheme curl guesses from the host", "ftp.example:21", "",
       "unsupported proxy scheme \"ftp\""},
      {"a line feed in the password", "http://museum:Win%0Ater@proxy.example", "", kPasswordByte},
      {"a carriage return in the password", "http://museum:Win%0dter@proxy.example", "",
       kPasswordByte},
      {"a NUL in the user name", "http://mus%00eum:Winter@proxy.example", "", kUserByte},
      {"a unit separator in a user name alone", "http://mus%1Feum@proxy.example", "", kUserByte},
      {"an @ that libcurl reads as part of the path", "http://museum:Win@ter/x@proxy.example", "",
       kUnclearUserInfo},
      {"a / that ends the host for libcurl", "http://museum:80/xy@proxy.example", "",
       kUnclearUserInfo},
      {"no host", "http://", "", kCurlsCause},
      {"a raw line feed in the password", "http://museum:Win\nter@proxy.example", "", kCurlsCause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> checked = checkProxy(c.proxy);
    EXPECT_EQ(c.scheme, testsupport::valueOrEmpty(checked));
    const std::string error = testsupport::errorText(checked);
    if (std::string_view(c.error) == kCurlsCause) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(std::string::npos, error.find_first_of("\r\n")) << error;
    } else {
      EXPECT_EQ(c.error, error);
    }
  }
}

}  // namespace
}  // namespace configloader::probe
