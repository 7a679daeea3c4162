// The proxy and no_proxy values of the environment, as the probe reads them.
// The input, up to a NUL (the environment holds none), is six fields, each
// ended by a byte 0xFF: a scheme, a user name, a password, a host and port, a
// no_proxy list and a request's host; the proxy is built from the first four
// as "SCHEME://USER:PASSWORD@HOSTPORT" ("USER:PASSWORD@HOSTPORT" with no
// scheme). Every error the probe can make of the proxy (the proxy as shown,
// its refusal, or for a proxy it takes the causes curl gives naming it) is
// the same for any other password of that shape: so no error shows a
// non-empty password, in part or whole. The no_proxy list names every host by
// "*", and a plain host name by itself.

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "configloader/probe/curl_handle.h"
#include "configloader/probe/proxy.h"
#include "fuzz_check.h"
#include "platform/quote.h"

namespace {

using configloader::probe::checkProxy;
using configloader::probe::CurlString;
using configloader::probe::CurlUrl;
using configloader::probe::hideProxyPassword;
using configloader::probe::isInNoProxyList;
using configloader::probe::proxyFailure;
using configloader::probe::withoutPassword;
using fuzzcheck::require;

constexpr char kFieldEnd = '\xff';
constexpr std::size_t kFields = 6;

/// The host curl makes of a proxy URL, as its errors name it; "" where it makes none.
std::string curlHost(const std::string& proxy) {
  const CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(),
                           CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) {
    return "";
  }
  const CurlString owned(raw);
  return raw;
}

/// Every text an error of the probe may hold of `proxy`.
std::vector<std::string> errorsOf(const std::string& proxy, const std::string& userInfo) {
  std::vector<std::string> errors{withoutPassword(proxy)};
  const auto checked = checkProxy(proxy);
  if (!checked) {
    errors.push_back(proxyFailure(proxy, checked.error().message()));
    return errors;
  }
  // Only a proxy checkProxy takes reaches curl, whose errors may name it.
  errors.push_back("taken as " + *checked);
  const std::string host = curlHost(proxy);
  for (const std::string& cause : {
           "Unsupported proxy syntax in '" + proxy + "'",
           "Could not resolve proxy: " + host,
           "Failed to connect to " + host + " port 3128 after 0 ms: Couldn't connect to server",
           "proxy login " + userInfo + " refused",
       }) {
    errors.push_back(proxyFailure(proxy, cause));
  }
  return errors;
}

/// `password` with each letter g to z (either case) turned into the next one
/// of that range: a password of the same shape to curl, escapes and hex
/// digits kept, but other text.
std::string otherPassword(std::string password) {
  for (char& c : password) {
    if (c >= 'g' && c <= 'z') {
      c = c == 'z' ? 'g' : static_cast<char>(c + 1);
    } else if (c >= 'G' && c <= 'Z') {
      c = c == 'Z' ? 'G' : static_cast<char>(c + 1);
    }
  }
  return password;
}

bool isPlainHostName(std::string_view host) {
  bool letter = false;
  for (const char c : host) {
    letter = letter || (c >= 'a' && c <= 'z');
    if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') {
      return false;
    }
  }
  return letter;
}

void checkNoProxy(std::string_view host, std::string_view list) {
  const bool direct = isInNoProxyList(host, list);
  require(!(list == "*") || direct, "\"*\" names every host");
  if (isPlainHostName(host)) {
    require(isInNoProxyList(host, host), "a host name names itself");
  }
}

/// Whether `text` holds `part`, a non-empty one.
bool holds(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

/// The property on the proxy made of the fields. Where either password stands
/// in the proxy's other parts too, hiding it there as well is right, and the
/// errors differ without a fault.
void checkPasswordHidden(const std::vector<std::string>& fields) {
  const std::string& scheme = fields[0];
  const std::string& user = fields[1];
  const std::string& password = fields[2];
  const std::string& hostPort = fields[3];
  const std::string start = scheme.empty() ? user : scheme + "://" + user;
  const std::string proxy = start + ":" + password + "@" + hostPort;
  const std::vector<std::string> errors = errorsOf(proxy, user + ":" + password);

  const std::string other = otherPassword(password);
  const std::string rest = scheme + "\n" + user + "\n" + hostPort;
  if (other == password || holds(rest, password) || holds(rest, other)) {
    return;
  }
  // "USER://..." is a scheme and what follows, to curl as to anyone.
  if (scheme.empty() && password.starts_with("//")) {
    return;
  }
  const std::vector<std::string> otherErrors =
      errorsOf(start + ":" + other + "@" + hostPort, user + ":" + other);
  if (errors != otherErrors) {
    for (std::size_t i = 0; i < std::max(errors.size(), otherErrors.size()); ++i) {
      std::fprintf(stderr, "%s\n%s\n\n",
                   platform::escapeBytes(i < errors.size() ? errors[i] : "-").c_str(),
                   platform::escapeBytes(i < otherErrors.size() ? otherErrors[i] : "-").c_str());
    }
    fuzzcheck::fail("no error depends on the proxy's password");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  // The environment holds no NUL: a value ends at the first.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  input = input.substr(0, input.find('\0'));
  try {
    std::vector<std::string> fields;
    for (std::size_t at = 0; fields.size() < kFields && at <= input.size();) {
      const std::size_t end = std::min(input.find(kFieldEnd, at), input.size());
      fields.emplace_back(input.substr(at, end - at));
      at = end + 1;
    }
    fields.resize(kFields);
    checkPasswordHidden(fields);
    // The whole input as one proxy URL, as the environment may hold any bytes but NUL.
    (void)checkProxy(input);
    (void)hideProxyPassword(withoutPassword(input), input);
    checkNoProxy(fields[5], fields[4]);
  } catch (const std::bad_alloc&) {
    // An input too large for memory is no finding.
  }
  return 0;
}
